/*
 * Checks how lines written through the core's log end up in the process-wide unilog log, and when
 * debug lines are kept there. Both tests point unilog at a temporary directory, write through
 * corelog::write and read the entries back from unilog. Its configuration and level switches
 * belong to the whole process, so each test restores the saved configuration before it ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unilog/Log.hpp>
#include <vector>

#include "conversation/owner_only.hpp"
#include "garrul/core/log/log.hpp"

namespace corelog = garrul::core::log;

TEST(CoreLog, LevelsMapToTheProcessLogAndTraceIsDropped) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/garrul-log-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto saved = unilog::currentConfig();
  const owner_only_test::ScopedEnv asked("MURMELO_LOG_LEVEL", "debug");
  auto config = unilog::defaultConfig();
  config.directory = dir;
  config.journal = false;
  unilog::configure(config);
  // With each level switched on, a line that is missing below was not held back by unilog's
  // switches.
  for (auto l : {unilog::Level::Debug, unilog::Level::Info, unilog::Level::Default, unilog::Level::Error,
                 unilog::Level::Fault}) {
    unilog::setLevelEnabled(l, true);
  }
  // Set a second back so that the first entries cannot fall before the limit.
  const auto since = unilog::Clock::now() - std::chrono::seconds(1);

  corelog::init_logging();
  corelog::init_logging();  // a second set-up changes nothing
  EXPECT_TRUE(corelog::logging_initialised());
  corelog::write(corelog::Level::Trace, "claude", "trace");
  corelog::write(corelog::Level::Debug, "claude", "debug k=v");
  corelog::write(corelog::Level::Info, "process", "info");
  corelog::write(corelog::Level::Warn, "stderr", "warn");
  corelog::write(corelog::Level::Error, "garrul_core::turn", "error");

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : unilog::readProcessEntries(since)) {
    // Other parts of the process may log here too; only the core's subsystem is compared.
    if (e.subsystem != "dev.garrul.core") continue;
    seen.emplace_back(std::string(unilog::levelName(e.level)), e.category + " " + e.message);
  }
  // Names shift by a step on the way: Info is stored as default, Warn as error and Error as fault.
  // Trace leaves no entry.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"debug", "claude debug k=v"},
                                                                    {"default", "process info"},
                                                                    {"error", "stderr warn"},
                                                                    {"fault", "garrul_core::turn error"}}));
  unilog::configure(saved);
  std::filesystem::remove_all(dir);
}

// The library's debug lines carry everything its agent prints, the person's words among them: the
// log keeps them only when the person asks for debug, not by default nor at
// MURMELO_LOG_LEVEL=info. Its info lines are kept in all three.
TEST(CoreLog, DebugLinesAreKeptOnlyWhenDebugIsAskedFor) {
  char tmpl[] = "/tmp/garrul-log-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto saved = unilog::currentConfig();
  corelog::init_logging();
  const struct {
    const char* asked;  // MURMELO_LOG_LEVEL, or unset
    bool debug_kept;
  } cases[] = {{nullptr, false}, {"info", false}, {"debug", true}};
  for (const auto& c : cases) {
    const std::string name = c.asked ? c.asked : "unset";
    SCOPED_TRACE(name);
    const owner_only_test::ScopedEnv level("MURMELO_LOG_LEVEL", c.asked);
    // The levels as a process started with that variable has them.
    const std::optional<unilog::Level> lowest = c.asked ? unilog::levelFromName(c.asked) : std::nullopt;
    // The numbers 0 to 4 cover the five levels. With "info" only debug is switched off; with the
    // variable unset all five stay on, so there the debug line has to be dropped by something
    // other than these switches.
    for (int l = 0; l < 5; ++l) {
      const auto each = static_cast<unilog::Level>(l);
      unilog::setLevelEnabled(each, !lowest || each >= *lowest);
    }
    auto config = unilog::defaultConfig();
    // A directory per case keeps readAllEntries from returning lines of the case before.
    config.directory = dir / name;
    config.journal = false;
    unilog::configure(config);

    corelog::write(corelog::Level::Debug, "stdout", "pid=1 #1 what the agent printed");
    corelog::write(corelog::Level::Info, "process", "spawned pid=1");
    std::vector<std::string> kept;
    for (const auto& e : unilog::readAllEntries()) kept.push_back(e.category + " " + e.message);
    std::vector<std::string> expected;
    if (c.debug_kept) expected.push_back("stdout pid=1 #1 what the agent printed");
    expected.push_back("process spawned pid=1");
    EXPECT_EQ(kept, expected);
  }
  // Switches the levels back on for tests that run later in this process.
  for (int l = 0; l < 5; ++l) unilog::setLevelEnabled(static_cast<unilog::Level>(l), true);
  unilog::configure(saved);
  std::filesystem::remove_all(dir);
}
