// The process log: one log shared by every component of the process.
//
// Each entry carries its time, the process id, a subsystem, a category, a
// level and a message. Entries go, one JSON object per line, to a per-user
// file under $XDG_STATE_HOME/murmelo/log/ (rotated by size, readable by its
// owner alone), and to the systemd journal when its socket exists. The
// entries of the running process can be read back from the file.
//
// A message may hold private values (see Message.hpp): the file keeps them,
// the journal gets "<private>" in their place, and so does everyone who
// sends entries elsewhere (Entry::publicMessage).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/function_ref.hpp"
#include "unilog/Message.hpp"

namespace unilog {

// The log types, from the least to the most severe.
enum class Level : std::uint8_t { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

std::string_view levelName(Level level);                    // "debug", "info", "default", "error", "fault"
std::optional<Level> levelFromName(std::string_view name);  // in any case: "DEBUG" is debug

using Clock = std::chrono::system_clock;

struct Entry {
  Clock::time_point time;
  std::int64_t pid = 0;
  std::string subsystem;
  std::string category;
  Level level = Level::Default;
  std::string message;  // the whole text, private values included
  // Where `message` holds private values; empty on lines written before
  // values could be marked.
  std::vector<PrivateRange> privateRanges = {};

  // The message as it may leave the person's own log file: each private
  // value written as "<private>".
  std::string publicMessage() const { return redact(message, privateRanges); }

  bool operator==(const Entry&) const = default;
};

// Where and how entries are written. The defaults come from the environment:
// $XDG_STATE_HOME (or ~/.local/state) for the folder, MURMELO_LOG_LEVEL for
// the lowest enabled level (and the level the person asked for; a level's
// name in any case, anything else passed over as if unset with one line on
// standard error), MURMELO_LOG_JOURNAL=0 to keep entries out of the journal.
struct Config {
  std::filesystem::path directory;        // the log folder
  std::string fileStem = "murmelo";       // <stem>.jsonl, rotated to <stem>.1.jsonl ...
  std::uint64_t maxFileBytes = 8u << 20;  // rotate once the live file reaches this size
  int keptFiles = 3;                      // rotated files kept besides the live one
  bool journal = true;                    // also send entries to the journal when its socket exists
  std::filesystem::path journalSocket = "/run/systemd/journal/socket";
  // The level MURMELO_LOG_LEVEL names, when it names one (see isLevelRequested).
  std::optional<Level> requestedLevel = std::nullopt;
};

Config defaultConfig();

// The live log file of a configuration: <directory>/<stem>.jsonl.
std::filesystem::path liveFilePath(const Config& config);

// Replaces the configuration; later entries use it. Meant for start-up and tests.
void configure(const Config& config);
Config currentConfig();

// Levels can be switched on and off one by one (all are on by default, or
// those at and above MURMELO_LOG_LEVEL).
void setLevelEnabled(Level level, bool enabled);
bool isLevelEnabled(Level level);

// Whether the person asked for entries of this level: the configuration's
// requestedLevel (MURMELO_LOG_LEVEL) is this level or a lower one. Without
// it every level is kept, but some entries are kept only on request: a
// component whose entries of a level carry too much to keep unasked writes
// them only when this says so (the conversation library's debug lines, which
// hold every line its agent prints).
bool isLevelRequested(Level level);

// Writes one entry now, unless its level is disabled. Never throws, and never
// waits for good: the file is opened only as a regular file, without waiting
// for a FIFO, and another process's rotation is waited for at most a second.
// A file that cannot be written (not a regular file, an open or a write the
// system refuses, a rotation lock held longer) is given up for the rest of
// the process, or until the next configure, with one line on stderr naming
// it and why; the journal still gets every entry.
void write(std::string_view subsystem, std::string_view category, Level level, std::string_view message);
void write(std::string_view subsystem, std::string_view category, Level level, const Message& message);

// The entries of this process with a time at or after `since`, oldest first,
// read from the rotated files and the live file. Lines that cannot be read
// (torn, damaged) are skipped one by one.
std::vector<Entry> readProcessEntries(Clock::time_point since);

// All readable entries of the log files (every process), oldest first.
std::vector<Entry> readAllEntries();

// What a visitor answers after each entry.
enum class Visit : std::uint8_t { Continue, Stop };

// A log file that exists but could not be opened or read.
struct ReadFailure {
  std::filesystem::path file;
  std::error_code error;

  std::string describe() const;  // "<file>: <the system's error text>"
};

// Hands the entries of this process with a time at or after `since` to
// `visitor`, oldest first, until it answers Visit::Stop; reading ends there,
// so a caller with a budget pays only for what it takes. A missing log folder
// or file holds no entries. A file that exists but cannot be opened or read
// ends the visit, and its failure is returned. Torn and damaged lines are
// skipped one by one.
std::optional<ReadFailure> visitProcessEntries(Clock::time_point since,
                                               support::function_ref<Visit(const Entry&)> visitor);

// The JSON line of an entry (without the line feed) and its inverse. The
// private ranges are written as "private": [[offset, length], ...] and only
// when there are any; ranges that cannot be trusted make the whole message
// private.
std::string formatLine(const Entry& entry);
std::optional<Entry> parseLine(std::string_view line);

// A subsystem and category pair, cheap to copy. Each level takes either a
// whole public text or a format with its arguments, `Private` ones among them:
//   log.notice("rewrite done id={} chars={}", id, count);
//   log.debug("event raw: {}", unilog::Private{text});
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(Level level) const { return isLevelEnabled(level); }
  void log(Level level, std::string_view message) const { write(subsystem_, category_, level, message); }
  void log(Level level, const Message& message) const { write(subsystem_, category_, level, message); }

  void debug(std::string_view m) const { log(Level::Debug, m); }
  void info(std::string_view m) const { log(Level::Info, m); }
  void notice(std::string_view m) const { log(Level::Default, m); }
  void error(std::string_view m) const { log(Level::Error, m); }
  void fault(std::string_view m) const { log(Level::Fault, m); }

  template <class A0, class... A>
  void debug(fmt::format_string<A0, A...> format, A0&& first, A&&... rest) const {
    logFormatted(Level::Debug, format, std::forward<A0>(first), std::forward<A>(rest)...);
  }
  template <class A0, class... A>
  void info(fmt::format_string<A0, A...> format, A0&& first, A&&... rest) const {
    logFormatted(Level::Info, format, std::forward<A0>(first), std::forward<A>(rest)...);
  }
  template <class A0, class... A>
  void notice(fmt::format_string<A0, A...> format, A0&& first, A&&... rest) const {
    logFormatted(Level::Default, format, std::forward<A0>(first), std::forward<A>(rest)...);
  }
  template <class A0, class... A>
  void error(fmt::format_string<A0, A...> format, A0&& first, A&&... rest) const {
    logFormatted(Level::Error, format, std::forward<A0>(first), std::forward<A>(rest)...);
  }
  template <class A0, class... A>
  void fault(fmt::format_string<A0, A...> format, A0&& first, A&&... rest) const {
    logFormatted(Level::Fault, format, std::forward<A0>(first), std::forward<A>(rest)...);
  }

 private:
  template <class... A>
  void logFormatted(Level level, fmt::format_string<A...> format, A&&... args) const {
    // A disabled level costs no formatting.
    if (isEnabled(level)) log(level, Message(format, std::forward<A>(args)...));
  }

  std::string subsystem_;
  std::string category_;
};

}  // namespace unilog
