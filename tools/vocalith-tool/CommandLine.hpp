// What every vocalith-tool command shares: reading its arguments against
// the options it takes, the usage text on a wrong call, progress lines on
// standard error and the one-line report of a failure.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.hpp"
#include "support/function_ref.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace vocalith_tool {

// A wrong call found while reading a value (or after reading): its message
// goes to standard error, the usage text when it has none, and the command
// ends with status 2.
struct WrongCall {
  std::string message;
};

// The options of one command, read from its arguments in one pass. An
// option's value is the argument after it, as it is (or, for --name=VALUE,
// what follows "="); any other argument fills the next positional slot, if
// that slot takes it (before "--", most take nothing that starts with "--";
// after it, every slot takes anything). Anything else is a wrong call, named
// ("unknown option '--x'").
class CommandLine {
 public:
  explicit CommandLine(std::string usage) : usage_(std::move(usage)) {}

  CommandLine& flag(std::string_view name, bool& set);
  // A value as text, a path or a number (the whole value must be the number).
  CommandLine& value(std::string_view name, std::optional<std::string>& value);
  CommandLine& value(std::string_view name, std::string& value);
  CommandLine& value(std::string_view name, std::optional<std::filesystem::path>& value);
  CommandLine& value(std::string_view name, std::int64_t& value);
  CommandLine& value(std::string_view name, std::optional<std::uint64_t>& value);
  CommandLine& value(std::string_view name, float& value);
  // A value `read` takes; it may throw WrongCall.
  CommandLine& value(std::string_view name, std::function<void(std::string_view)> read);
  CommandLine& positional(std::optional<std::string>& value, bool takesDashes = false);
  CommandLine& positional(std::optional<std::filesystem::path>& value);

  // Reads the arguments. On a wrong call prints what is wrong and the usage
  // text (or only the WrongCall's message) to standard error and returns
  // false; so it does after --help or -h, which prints the usage text to
  // standard output. status() then says how the command ends.
  bool read(Arguments args);
  // 0 after --help, else 2, a wrong call's status.
  int status() const { return status_; }
  // Prints the usage text to standard error; returns 2, a wrong call's status.
  int usage() const;

 private:
  struct Option {
    std::string_view name;
    bool* flag = nullptr;
    std::function<void(std::string_view)> read;
  };
  struct Slot {
    std::function<void(std::string_view)> fill;
    bool takesDashes = false;
  };

  std::string usage_;
  int status_ = 2;
  std::vector<Option> options_;
  std::vector<Slot> slots_;
};

// The number the whole text spells; none for anything else.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text with its line breaks made spaces.
std::string oneLine(std::string text);

class ProgressLine;

// Runs a command's work and returns its status. What the work throws becomes
// one line on standard error, "<prefix>: <what>" (a network error's address
// after it), below the progress line if one is given, and status 1.
int reportingFailures(std::string_view prefix, support::function_ref<int()> work, ProgressLine* progress = nullptr);

// One line of progress on standard error ("<label> <percent>%"): rewritten in
// place on a terminal; elsewhere one line per label and per tenth.
class ProgressLine {
 public:
  ProgressLine();

  void show(std::string_view label, double fraction);
  // Shows a download's phase and progress.
  void show(const vocalith::DownloadUtils::DownloadProgress& progress);
  // Ends a line rewritten in place.
  void finish();
  // A download progress handler that shows on this line.
  vocalith::DownloadUtils::ProgressHandler handler();

 private:
  std::mutex mutex_;
  const bool terminal_;
  std::string last_;
  std::string lastLabel_;
  int lastPercent_ = -1;
};

}  // namespace vocalith_tool
