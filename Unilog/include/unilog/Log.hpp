// The process log: one log shared by every component of the process.
//
// Each entry carries its time, the process id, a subsystem, a category, a
// level and a message. Entries go, one JSON object per line, to a per-user
// file under $XDG_STATE_HOME/murmelo/log/ (rotated by size), and to the
// systemd journal when its socket exists. The entries of the running process
// can be read back from the file.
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

namespace unilog {

// The log types, from the least to the most severe.
enum class Level : std::uint8_t { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

std::string_view levelName(Level level);  // "debug", "info", "default", "error", "fault"
std::optional<Level> levelFromName(std::string_view name);

using Clock = std::chrono::system_clock;

struct Entry {
  Clock::time_point time;
  std::int64_t pid = 0;
  std::string subsystem;
  std::string category;
  Level level = Level::Default;
  std::string message;

  bool operator==(const Entry&) const = default;
};

// Where and how entries are written. The defaults come from the environment:
// $XDG_STATE_HOME (or ~/.local/state) for the folder, MURMELO_LOG_LEVEL for
// the lowest enabled level, MURMELO_LOG_JOURNAL=0 to keep entries out of the
// journal.
struct Config {
  std::filesystem::path directory;        // the log folder
  std::string fileStem = "murmelo";       // <stem>.jsonl, rotated to <stem>.1.jsonl ...
  std::uint64_t maxFileBytes = 8u << 20;  // rotate once the live file reaches this size
  int keptFiles = 3;                      // rotated files kept besides the live one
  bool journal = true;                    // also send entries to the journal when its socket exists
  std::filesystem::path journalSocket = "/run/systemd/journal/socket";
};

Config defaultConfig();

// Replaces the configuration; later entries use it. Meant for start-up and tests.
void configure(const Config& config);
Config currentConfig();

// Levels can be switched on and off one by one (all are on by default, or
// those at and above MURMELO_LOG_LEVEL).
void setLevelEnabled(Level level, bool enabled);
bool isLevelEnabled(Level level);

// Writes one entry now, unless its level is disabled. Never throws; a log
// that cannot be written is skipped silently (after one note on stderr).
void write(std::string_view subsystem, std::string_view category, Level level, std::string_view message);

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

// The JSON line of an entry (without the line feed) and its inverse.
std::string formatLine(const Entry& entry);
std::optional<Entry> parseLine(std::string_view line);

// A subsystem and category pair, cheap to copy.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(Level level) const { return isLevelEnabled(level); }
  void log(Level level, std::string_view message) const { write(subsystem_, category_, level, message); }

  void debug(std::string_view m) const { log(Level::Debug, m); }
  void info(std::string_view m) const { log(Level::Info, m); }
  void notice(std::string_view m) const { log(Level::Default, m); }
  void error(std::string_view m) const { log(Level::Error, m); }
  void fault(std::string_view m) const { log(Level::Fault, m); }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace unilog
