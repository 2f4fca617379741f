// The speech package's logger: every entry goes to the process log under a
// subsystem and a category; warnings and worse also go to standard error as
// one formatted line. What the person said, typed or named (transcripts,
// texts to speak, their words, the names of their audio files) goes in as a
// unilog::Private argument of a unilog::Message; standard error, like every
// place outside the person's own log file, shows it as "<private>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "unilog/Log.hpp"

namespace vocalith {

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The level with the given raw value, none outside 0...5.
  static std::optional<Level> levelFromRawValue(int raw);

  // The subsystem of loggers built without one (initially "com.vocalithlabs");
  // read when a logger is built.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string_view category);
  AppLogger(std::string_view subsystem, std::string_view category);

  const unilog::Logger& osLogger() const { return osLogger_; }
  const std::string& subsystem() const { return osLogger_.subsystem(); }
  const std::string& category() const { return osLogger_.category(); }

  void log(Level level, std::string_view message) const;
  void log(Level level, const unilog::Message& message) const;

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  // A format and its arguments, unilog::Private ones among them:
  //   logger.info("Chunk {} text: '{}'", k, unilog::Private{text});
  template <class A0, class... A>
  void debug(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    log(Level::debug, unilog::Message(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <class A0, class... A>
  void info(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    log(Level::info, unilog::Message(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <class A0, class... A>
  void warning(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    log(Level::warning, unilog::Message(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <class A0, class... A>
  void error(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    log(Level::error, unilog::Message(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }

  // The process-log type of a level.
  static unilog::Level unifiedLogType(Level level);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static std::string_view levelWord(Level level);
  // The standard-error line, line feed included.
  static std::string standardErrorLine(Level level, std::string_view category, std::string_view message);
  static void writeToStandardError(Level level, std::string_view category, std::string_view message);

 private:
  unilog::Logger osLogger_;
};

}  // namespace vocalith
