// The agent's child process: which program runs, how it is started, its
// pipes, the tasks that move bytes between them and the core, the writer of
// its standard input, and its interruption and termination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/channel.hpp"
#include "garrul/core/rt/task.hpp"

namespace garrul::core::process {

// Which agent program is run.
class ClaudeExecutable {
 public:
  enum class Kind { Default, Named, Path };

  ClaudeExecutable() = default;  // the program named "claude"
  static ClaudeExecutable named(std::string name);
  static ClaudeExecutable path(std::filesystem::path path);

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& file_path() const noexcept { return path_; }

  // "claude", the name unchanged, or the path as text (invalid UTF-8 replaced).
  std::string executable_name() const;

  // {"type":"default"}, {"type":"named","name":N} or {"type":"path","path":P};
  // the tag may stand anywhere, other members are ignored.
  static json::ReadResult<ClaudeExecutable> deserialize(json::Deserializer& d);
  // One whole JSON text; only white space may follow the value.
  static json::ReadResult<ClaudeExecutable> from_json(std::string_view text);

  bool operator==(const ClaudeExecutable&) const = default;

 private:
  Kind kind_ = Kind::Default;
  std::string name_;
  std::filesystem::path path_;
};

struct ProcessConfig {
  std::string program = "claude";
  std::vector<std::filesystem::path> extra_path_dirs;
  std::vector<std::string> args = {"--input-format", "stream-json", "--output-format",
                                   "stream-json",    "--verbose",   "--include-partial-messages"};
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::string> permission_mode = std::string("bypassPermissions");
  std::map<std::string, std::string> env;
  bool keep_stdin_open = false;
};

struct ProcessError {
  enum class Kind {
    Spawn,           // "failed to spawn process: {}"
    Io,              // "failed to write process stdin: {}"
    Read,            // "failed to read process stdout: {}"
    StdoutNotPiped,  // "process stdout was not piped"
    StdinNotPiped,   // "process stdin was not piped"
  };
  Kind kind = Kind::Io;
  std::string detail;  // the system's error text, for Spawn, Io and Read

  std::string text() const;
  bool operator==(const ProcessError&) const = default;
};

// One line of the child's standard output without its line ending, unparsed.
struct RawJsonLine {
  std::string text;
  bool operator==(const RawJsonLine&) const = default;
};

using LineItem = std::variant<RawJsonLine, ProcessError>;
using LineReceiver = rt::Receiver<LineItem>;

inline constexpr std::size_t kLineChannelCapacity = 200;
// A line longer than this is a read failure rather than a way to exhaust memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

namespace detail {
struct Pipe;
struct Child;
}  // namespace detail

// The writing end of the child's standard input, shared by everything that
// writes to it; one line at a time under its own lock.
// Thread safety: a shared writer may be used from any threads and tasks at once.
class ClaudeStdin {
 public:
  explicit ClaudeStdin(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid);
  ~ClaudeStdin();

  // Writes the line and "\n"; an error is of kind Io.
  rt::Task<Result<void, ProcessError>> write_line(std::string line);
  // Writes the bytes as they are (nothing added).
  rt::Task<Result<void, ProcessError>> write_all(std::string bytes);
  // Closes the writing end; the child sees the end of its input.
  rt::Task<void> shutdown();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

struct ExitStatus {
  std::optional<int> code;    // exited with this code
  std::optional<int> signal;  // or was ended by this signal
  std::string text() const;   // "exit status: 0", "signal: 9 (SIGKILL)"
};

// Thread safety: one process object is used by one task at a time (it is moved, not shared);
// interrupt, terminate and wait take the child's own lock, so the shared state behind copies of
// its parts (the child, the writer) is safe to use concurrently.
class ClaudeProcess {
 public:
  using SpawnResult = Result<ClaudeProcess, ProcessError>;

  // Starts the child; `input` is written at once (kept open) or by a one-shot
  // writer that then closes standard input.
  static rt::Task<SpawnResult> spawn(ProcessConfig config, std::string input);

  ClaudeProcess(ClaudeProcess&&) noexcept;
  ClaudeProcess& operator=(ClaudeProcess&&) noexcept;
  ClaudeProcess(const ClaudeProcess&) = delete;
  ClaudeProcess& operator=(const ClaudeProcess&) = delete;
  // Kills the child at once when nobody holds its lock, and reaps it in the
  // background; never waits.
  ~ClaudeProcess();

  std::optional<std::uint32_t> pid() const;
  // Present only when started with keep_stdin_open.
  std::shared_ptr<ClaudeStdin> stdin_writer() const;
  // The receiving end of the line channel; a second take is a programming
  // error (std::logic_error "ClaudeProcess stream can only be taken once").
  LineReceiver take_lines();

  // Sends SIGINT through the system "kill" command and waits for that command.
  rt::Task<void> interrupt();
  // Shuts standard input, kills the child (and its process group) and waits at
  // most two seconds for it; problems are logged, never returned.
  rt::Task<void> terminate();
  // Waits until the child has exited (for tests and tools).
  rt::Task<ExitStatus> wait();

 private:
  ClaudeProcess() = default;
  std::shared_ptr<detail::Child> child_;
  std::shared_ptr<ClaudeStdin> stdin_;
  std::optional<LineReceiver> lines_;
  bool lines_taken_ = false;
};

}  // namespace garrul::core::process
