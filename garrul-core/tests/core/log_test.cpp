#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <unilog/Log.hpp>

#include "garrul/core/log/log.hpp"

namespace corelog = garrul::core::log;

TEST(CoreLog, LevelsMapToTheProcessLogAndTraceIsDropped) {
  char tmpl[] = "/tmp/garrul-log-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto saved = unilog::currentConfig();
  auto config = saved;
  config.directory = dir;
  config.journal = false;
  unilog::configure(config);
  for (auto l : {unilog::Level::Debug, unilog::Level::Info, unilog::Level::Default, unilog::Level::Error,
                 unilog::Level::Fault}) {
    unilog::setLevelEnabled(l, true);
  }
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
    if (e.subsystem != "dev.garrul.core") continue;
    seen.emplace_back(std::string(unilog::levelName(e.level)), e.category + " " + e.message);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"info", "claude debug k=v"},
                                                                    {"default", "process info"},
                                                                    {"error", "stderr warn"},
                                                                    {"fault", "garrul_core::turn error"}}));
  unilog::configure(saved);
  std::filesystem::remove_all(dir);
}
