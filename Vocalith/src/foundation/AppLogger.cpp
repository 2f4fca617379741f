/*
 * Sends log messages to the unified log and copies warnings, errors and faults to standard error.
 * A logger fixes its subsystem and category when it is constructed, and the process-wide default
 * subsystem sits behind a mutex. Messages with private parts take a separate route, so that
 * standard error receives only their public text.
 */
#include "vocalith/foundation/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

std::mutex& defaultSubsystemMutex() {
  static std::mutex m;
  return m;
}

// Being created on first use, the value is ready even for loggers constructed during static
// initialisation. Callers must hold defaultSubsystemMutex().
std::string& defaultSubsystemStorage() {
  static std::string value(LogSubsystem::package);
  return value;
}

std::string localTimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  // The milliseconds are the remainder after whole seconds: 1234567 ms gives second 1234 and
  // ".567".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
  // The bounds must follow the enum, because the cast itself accepts any number.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

// Returns a copy made under the lock, so the caller never reads the string while another thread
// replaces it.
std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(defaultSubsystemMutex());
  return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(defaultSubsystemMutex());
  defaultSubsystemStorage() = std::move(subsystem);
}

// Reads the default once; a later setDefaultSubsystem does not reach loggers that already exist.
AppLogger::AppLogger(std::string_view category) : osLogger_(defaultSubsystem(), std::string(category)) {}

AppLogger::AppLogger(std::string_view subsystem, std::string_view category)
    : osLogger_(std::string(subsystem), std::string(category)) {}

unilog::Level AppLogger::unifiedLogType(Level level) {
  switch (level) {
    case Level::debug: return unilog::Level::Debug;
    case Level::info: return unilog::Level::Info;
    case Level::notice: return unilog::Level::Default;
    // Warnings share the Error type in the unified log; only the word from levelWord keeps them
    // apart on standard error.
    case Level::warning:
    case Level::error: return unilog::Level::Error;
    case Level::fault: return unilog::Level::Fault;
  }
  return unilog::Level::Default;
}

std::string_view AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "";
}

void AppLogger::log(Level level, std::string_view message) const {
  const unilog::Level type = unifiedLogType(level);
  if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
  // Does not depend on isEnabled: these levels reach standard error even when the unified log has
  // the type switched off.
  if (level == Level::warning || level == Level::error || level == Level::fault) {
    writeToStandardError(level, category(), message);
  }
}

void AppLogger::log(Level level, const unilog::Message& message) const {
  if (!message.hasPrivate()) {
    log(level, std::string_view(message.text()));
    return;
  }
  const unilog::Level type = unifiedLogType(level);
  // Passes the message object itself, not flattened text, so the unified log still knows which
  // parts are private.
  if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
  if (level == Level::warning || level == Level::error || level == Level::fault) {
    writeToStandardError(level, category(), message.publicText());
  }
}

std::string AppLogger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  std::string line;
  // The fixed parts take at most 37 characters, so 40 plus the two texts avoids regrowth.
  line.reserve(40 + category.size() + message.size());
  line.append("[").append(localTimeOfDay()).append("] [").append(levelWord(level)).append("] [Vocalith.");
  line.append(category).append("] ").append(message).append("\n");
  return line;
}

void AppLogger::writeToStandardError(Level level, std::string_view category, std::string_view message) {
  const std::string line = standardErrorLine(level, category, message);
  // The whole line in one write, so lines of concurrent loggers never mix.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::printf("Failed to write to stderr: %s\n", std::strerror(n < 0 ? errno : EIO));
      std::fflush(stdout);
      return;
    }
    // After a partial write, goes on with the bytes that are left.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vocalith
