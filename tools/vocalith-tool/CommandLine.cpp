/*
 * Options and slots are declared first and matched later: flag(), value() and positional() store
 * callbacks or pointers that write into the caller's variables, and read() walks the arguments
 * once and runs them. The targets are held by reference, so they must outlive the read() call. A
 * value that does not parse is signalled by throwing WrongCall, which read() turns into text on
 * standard error and a false result. While the command works, ProgressLine keeps its line up to
 * date, and reportingFailures() closes that line before it prints an error.
 */
#include "CommandLine.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "support/command_line.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace vocalith_tool {
namespace {

template <typename Number>
std::function<void(std::string_view)> numberInto(Number& target) {
  return [&target](std::string_view text) {
    const std::optional<Number> read = parseNumber<Number>(text);
    // The empty WrongCall leaves the wording to read(), which names the option and the text. For
    // "12x" the parse stops at "x", so nothing is assigned and target keeps its default.
    if (!read) throw WrongCall{};
    target = *read;
  };
}

}  // namespace

CommandLine& CommandLine::flag(std::string_view name, bool& set) {
  // The name is kept as a view, so it must point to text that outlives this object, such as a
  // literal. A non-null flag pointer is what tells read() that the option takes no value.
  options_.push_back({name, &set, nullptr});
  return *this;
}

CommandLine& CommandLine::value(std::string_view name, std::function<void(std::string_view)> read) {
  options_.push_back({name, nullptr, std::move(read)});
  return *this;
}

CommandLine& CommandLine::value(std::string_view name, std::optional<std::string>& target) {
  return value(name, [&target](std::string_view text) { target = std::string(text); });
}

CommandLine& CommandLine::value(std::string_view name, std::string& target) {
  return value(name, [&target](std::string_view text) { target = std::string(text); });
}

CommandLine& CommandLine::value(std::string_view name, std::optional<std::filesystem::path>& target) {
  return value(name, [&target](std::string_view text) { target = std::filesystem::path(text); });
}

CommandLine& CommandLine::value(std::string_view name, std::int64_t& target) { return value(name, numberInto(target)); }

CommandLine& CommandLine::value(std::string_view name, float& target) { return value(name, numberInto(target)); }

CommandLine& CommandLine::value(std::string_view name, std::optional<std::uint64_t>& target) {
  return value(name, [&target](std::string_view text) {
    // Assigning before the check means a failed parse leaves target empty. A minus sign is no part
    // of an unsigned number, so "-1" is refused.
    target = parseNumber<std::uint64_t>(text);
    if (!target) throw WrongCall{};
  });
}

CommandLine& CommandLine::positional(std::optional<std::string>& target, bool takesDashes) {
  slots_.push_back({[&target](std::string_view text) { target = std::string(text); }, takesDashes});
  return *this;
}

CommandLine& CommandLine::positional(std::optional<std::filesystem::path>& target) {
  slots_.push_back({[&target](std::string_view text) { target = std::filesystem::path(text); }, false});
  return *this;
}

bool CommandLine::read(Arguments given) {
  std::size_t filled = 0;
  std::string problem;
  try {
    support::Arguments args(given);
    // The loop ends at the first problem, so one mistake is reported per call; targets written
    // before it keep their new values.
    while (problem.empty() && args.next()) {
      const std::string_view arg = args.current();
      if (args.is_help()) {
        status_ = support::print_help(usage_);
        return false;
      }
      const auto option = std::find_if(options_.begin(), options_.end(), [&](const Option& o) {
        return o.flag ? args.is(o.name) : args.is_with_value(o.name);
      });
      if (option != options_.end()) {
        if (option->flag) {
          *option->flag = true;
        } else if (const std::optional<std::string_view> value = args.value(); !value) {
          problem = support::missing_value(option->name);
        } else {
          try {
            option->read(*value);
          } catch (const WrongCall& wrong) {
            // A message written by the callback goes on to the outer handler, which prints it
            // without the usage text; an empty one is worded here.
            if (!wrong.message.empty()) throw;
            problem = "option '" + std::string(option->name) + "' does not take '" + std::string(*value) + "'";
          }
        }
      } else if (filled < slots_.size() &&
                 (args.is_operand() || slots_[filled].takesDashes || !arg.starts_with("--"))) {
        // Slots fill in the order they were declared. A single dash does not bar an argument, so
        // "-5" can land here, while one argument more than there are slots is reported as unknown.
        slots_[filled++].fill(arg);
      } else {
        problem = args.unknown();
      }
    }
  } catch (const WrongCall& wrong) {
    if (wrong.message.empty()) {
      usage();
    } else {
      fmt::print(stderr, "{}\n", wrong.message);
    }
    return false;
  }
  // Slots left unfilled are no error here; the command checks its own optionals after a true
  // result.
  if (problem.empty()) return true;
  support::usage_error("vocalith-tool", problem, usage_);
  return false;
}

int CommandLine::usage() const {
  fmt::print(stderr, "{}", usage_);
  return 2;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

int reportingFailures(std::string_view prefix, support::function_ref<int()> work, ProgressLine* progress) {
  try {
    return work();
  } catch (const vocalith::NetworkError& e) {
    // Called before printing, so that the message does not continue the progress text. This
    // handler comes before the general one because it adds the URL.
    if (progress) progress->finish();
    fmt::print(stderr, "{}: {} ({})\n", prefix, oneLine(e.description()), e.url());
  } catch (const std::exception& e) {
    if (progress) progress->finish();
    fmt::print(stderr, "{}: {}\n", prefix, oneLine(e.what()));
  }
  return 1;
}

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::show(std::string_view label, double fraction) {
  const int percent = static_cast<int>(std::lround(fraction * 100));
  // The lock covers both the comparison with the last output and the print, so calls from
  // different threads cannot mix their text.
  std::lock_guard lock(mutex_);
  if (terminal_) {
    std::string text = fmt::format("{} {}%", label, percent);
    if (text == last_) return;
    // The carriage return goes back to the line's start and the escape sequence clears to its end,
    // so a shorter text leaves no tail of the longer one.
    fmt::print(stderr, "\r{}\x1b[K", text);
    std::fflush(stderr);
    last_ = std::move(text);
  } else if (label != lastLabel_ || percent / 10 != lastPercent_ / 10) {
    // Into a file or pipe: one line per label and per tenth.
    fmt::print(stderr, "{} {}%\n", label, percent);
    // Remembered only when printed: after 42%, 47% is skipped because both divide to 4, and 51%
    // prints again.
    lastLabel_ = label;
    lastPercent_ = percent;
  }
}

void ProgressLine::show(const vocalith::DownloadUtils::DownloadProgress& progress) {
  using Kind = vocalith::DownloadUtils::DownloadPhase::Kind;
  const char* label = progress.phase.kind == Kind::downloading ? "Downloading model\u2026"
                      : progress.phase.kind == Kind::compiling ? "Compiling model\u2026"
                                                               : "Preparing download\u2026";
  show(label, progress.fractionCompleted);
}

void ProgressLine::finish() {
  std::lock_guard lock(mutex_);
  // Text is kept in last_ only on a terminal, so elsewhere this prints nothing, and a second call
  // in a row has no effect.
  if (!last_.empty()) fmt::print(stderr, "\n");
  last_.clear();
}

vocalith::DownloadUtils::ProgressHandler ProgressLine::handler() {
  // The handler captures this object, so it must not be called after the ProgressLine is gone.
  return [this](const vocalith::DownloadUtils::DownloadProgress& progress) { show(progress); };
}

}  // namespace vocalith_tool
