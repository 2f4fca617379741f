// murmelo-wait-ready's reading of the app's log: every line once, also the
// lines written between the reader's start and its first read, and across
// rotations; and a paste begun then is over once its end is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppLog.hpp"

namespace fs = std::filesystem;
using murmelo::waitready::AppRun;
using murmelo::waitready::LogFollower;

namespace {

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("murmelo-wait-ready-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    config_.directory = dir_;
    config_.journal = false;
    unilog::configure(config_);
    unilog::setLevelEnabled(unilog::Level::Info, true);
  }
  void TearDown() override {
    unilog::configure(unilog::defaultConfig());
    fs::remove_all(dir_);
  }

  static void write(const std::string& category, const std::string& message) {
    unilog::write("com.kelvra.murmelo", category, unilog::Level::Info, message);
  }
  // As the log rotates: each rotated file one number up, the live file to 1.
  // The next line goes into a new live file.
  void rotate() const {
    const auto rotated = [&](int n) { return dir_ / ("murmelo." + std::to_string(n) + ".jsonl"); };
    for (int n = config_.keptFiles - 1; n >= 1; --n) {
      if (fs::exists(rotated(n))) fs::rename(rotated(n), rotated(n + 1));
    }
    fs::rename(unilog::liveFilePath(config_), rotated(1));
  }

  fs::path dir_;
  unilog::Config config_;
};

// Each script: w writes the next line, r reads, R rotates; a last read follows.
TEST_F(AppLogTest, EveryLineIsHandedOverOnceInOrder) {
  const std::vector<std::string> scripts = {
      "wwrwwrwr",      // the reader made before anything is written
      "wwwRwwRwr",     // the first read finds lines in rotated files
      "wwr",           // lines written after the reader was made, before its first read
      "wrwwRwwrwRwr",  // rotations between reads
      "wrwwRwRwr",     // lines the last read did not see, in a file rotated twice since
      "rwwRr",         // no log at the first read
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    fs::remove_all(dir_);
    unilog::configure(config_);
    int written = 0;
    std::vector<std::string> expected;
    std::vector<std::string> seen;
    LogFollower follower(config_);
    const auto read = [&] { follower.readNew([&](const unilog::Entry& entry) { seen.push_back(entry.message); }); };
    // Lines that were there before the reader was made.
    for (const char step : "w" + script) {
      if (step == 'w') {
        expected.push_back("line " + std::to_string(++written));
        write("app", expected.back());
      } else if (step == 'r') {
        read();
      } else if (step == 'R') {
        rotate();
      }
    }
    read();
    EXPECT_EQ(seen, expected);
  }
}

// The app's "Ready" comes as its paste begins; the wait ends once that paste
// is over. A beginning written after the reader was made and before its
// first read was once counted twice, and the wait never ended.
TEST_F(AppLogTest, APasteBegunBeforeTheFirstReadIsOverOnceItsEndIsRead) {
  write("app", "Murmelo 0.1.0 starting");
  write("hotkey", "hot key Alt+Space installed");
  write("app", "status Ready");
  write("app", "status Recording...");
  write("app", "status Transcribing...");
  AppRun run(::getpid());
  run.setQuiet(true);
  LogFollower follower(config_);
  const auto read = [&] { follower.readNew([&](const unilog::Entry& entry) { run.take(entry); }); };
  write("app", "status Ready");
  write("ax", "a paste begins");
  read();
  EXPECT_EQ(run.status(), "Ready");
  EXPECT_FALSE(run.ready());
  write("ax", "a paste is over");
  read();
  EXPECT_TRUE(run.ready());
  // The next dictation's paste, across a rotation.
  write("ax", "a paste begins");
  read();
  EXPECT_FALSE(run.ready());
  rotate();
  write("ax", "a paste is over");
  read();
  EXPECT_TRUE(run.ready());
}

}  // namespace
