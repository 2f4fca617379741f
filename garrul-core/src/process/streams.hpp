// Internal: the byte streams of the agent's child process: the writer of its standard input and
// the readers of its standard output (as lines on a channel) and of its standard error (into the
// log).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "garrul/core/process/process.hpp"
#include "process/plumbing.hpp"

namespace garrul::core::process {

// Writes all bytes; none, or the system's error text on failure.
rt::Task<std::optional<std::string>> write_fully(std::shared_ptr<detail::Pipe> pipe, std::string_view data);
// Writes `input` once, then closes the pipe.
rt::Task<void> write_stdin_once(std::shared_ptr<detail::Pipe> pipe, std::string input,
                                std::optional<std::uint32_t> pid);
// Sends each line of the child's output (without its line end) into `tx` until the end, a read
// error, a line that is not UTF-8 or longer than kMaxLineBytes (each sent as a Read error), or
// the receiver going away; then closes the pipe.
rt::Task<void> read_stdout_lines(std::shared_ptr<detail::Pipe> pipe, rt::Sender<LineItem> tx,
                                 std::optional<std::uint32_t> pid);
// Logs each line of the child's standard error as a warning until its end.
rt::Task<void> drain_stderr(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid);

}  // namespace garrul::core::process
