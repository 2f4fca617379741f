// The defaults file: typed values, notices, outside changes, atomic writes,
// damaged files and refused values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Scratch.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

class FileUserDefaultsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return scratch_ / "murmelo/defaults.json"; }
  Scratch scratch_;
  FakeClock clock_;
  ManualMainQueue queue_{clock_};
};

TEST_F(FileUserDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
  const Bytes data = {0, 1, 2, 0xFF, 'x'};
  {
    FileUserDefaults defaults(file());
    defaults.set("bool", true);
    defaults.set("int", std::int64_t{-42});
    defaults.set("double", 1.0);
    defaults.set("text", std::string("caf\u00e9 \"quoted\""));
    defaults.set("data", data);
    defaults.set("gone", std::string("soon"));
    defaults.remove("gone");
    defaults.remove("never there");
  }
  FileUserDefaults reread(file());
  EXPECT_EQ(reread.value("bool"), DefaultsValue(true));
  EXPECT_EQ(reread.value("int"), DefaultsValue(std::int64_t{-42}));
  EXPECT_EQ(reread.value("double"), DefaultsValue(1.0));  // stays a double, not an integer
  EXPECT_EQ(reread.stringValue("text"), "caf\u00e9 \"quoted\"");
  EXPECT_EQ(reread.dataValue("data"), data);
  EXPECT_EQ(reread.stringValue("data"), std::nullopt);  // data is never read as text
  EXPECT_EQ(reread.value("gone"), std::nullopt);
  EXPECT_EQ(reread.keys(), (std::vector<std::string>{"bool", "data", "double", "int", "text"}));

  const auto json = nlohmann::json::parse(Scratch::read(file()));
  EXPECT_EQ(json["data"], (nlohmann::json{{"$data", "AAEC/3g="}}));
}

TEST_F(FileUserDefaultsTest, TypedReadsFollowTheStoredType) {
  FileUserDefaults defaults(file());
  defaults.set("yes", std::string("YES"));
  defaults.set("one", std::int64_t{1});
  defaults.set("half", 2.5);
  defaults.set("digits", std::string("17"));
  EXPECT_TRUE(defaults.boolValue("yes"));
  EXPECT_TRUE(defaults.boolValue("one"));
  EXPECT_FALSE(defaults.boolValue("absent"));
  EXPECT_EQ(defaults.integerValue("half"), 2);
  EXPECT_EQ(defaults.integerValue("digits"), 17);
  EXPECT_EQ(defaults.doubleValue("one"), 1.0);
  EXPECT_EQ(defaults.stringValue("one"), std::nullopt);
}

TEST_F(FileUserDefaultsTest, ChangesPostNoticesOnTheMainQueue) {
  FileUserDefaults defaults(file(), &queue_);
  int notices = 0;
  Subscription subscription = defaults.observe([&] { ++notices; });
  defaults.set("key", std::string("a"));
  EXPECT_EQ(notices, 0);  // only in a main-queue job
  queue_.runPending();
  EXPECT_EQ(notices, 1);
  defaults.set("key", std::string("a"));  // equal: nothing changed
  defaults.remove("absent");
  queue_.runPending();
  EXPECT_EQ(notices, 1);
  defaults.remove("key");
  queue_.runPending();
  EXPECT_EQ(notices, 2);
  subscription.reset();
  defaults.set("key", std::string("b"));
  queue_.runPending();
  EXPECT_EQ(notices, 2);
}

TEST_F(FileUserDefaultsTest, AnOutsideReplacementIsPickedUpWithANotice) {
  FileUserDefaults defaults(file(), &queue_);
  defaults.set("Murmelo.AudioInput.UseTingHandleTrigger", false);
  queue_.runPending();
  int notices = 0;
  Subscription subscription = defaults.observe([&] { ++notices; });

  // Another process's store writes the file.
  FileUserDefaults other(file());
  other.set("Murmelo.AudioInput.UseTingHandleTrigger", true);
  ASSERT_TRUE(queue_.runUntil([&] { return notices == 1; }, 10s));
  EXPECT_TRUE(defaults.boolValue("Murmelo.AudioInput.UseTingHandleTrigger"));

  // A file moved over it by hand.
  Scratch::write(scratch_ / "replacement.json", R"({"UpdateChannel": "beta"})");
  std::filesystem::rename(scratch_ / "replacement.json", file());
  ASSERT_TRUE(queue_.runUntil([&] { return notices == 2; }, 10s));
  EXPECT_EQ(defaults.stringValue("UpdateChannel"), "beta");
  EXPECT_FALSE(defaults.boolValue("Murmelo.AudioInput.UseTingHandleTrigger"));

  // Our own write keeps what the other process wrote.
  defaults.set("mine", true);
  EXPECT_EQ(FileUserDefaults(file()).stringValue("UpdateChannel"), "beta");
}

TEST_F(FileUserDefaultsTest, AWriterKilledMidWriteLeavesAWholeFile) {
  {
    FileUserDefaults defaults(file());
    defaults.set("counter", std::int64_t{0});
  }
  const std::string bulk(256 * 1024, 'x');
  for (const auto delay : {1ms, 3ms, 7ms, 15ms}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileUserDefaults defaults(file());
      for (std::int64_t i = 1;; ++i) {
        defaults.set("bulk", bulk + std::to_string(i));
        defaults.set("counter", i);
      }
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto json = nlohmann::json::parse(Scratch::read(file()));  // throws on a torn file
    ASSERT_TRUE(json.is_object());
    EXPECT_TRUE(json["counter"].is_number_integer());
  }
  // The killed writers' temporary files go when the next store opens.
  FileUserDefaults defaults(file());
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(FileUserDefaultsTest, ADamagedFileIsKeptAsideWithALogLine) {
  vocalith::testsupport::LogCapture log;
  Scratch::write(file(), "{\"half\": tru");
  FileUserDefaults defaults(file());
  EXPECT_EQ(defaults.value("half"), std::nullopt);
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("defaults.json.damaged-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Scratch::read(aside[0]), "{\"half\": tru");
  const auto lines = log.messages("defaults");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("is damaged"));
  EXPECT_THAT(lines[0], HasSubstr(aside[0].string()));

  // A file of the wrong shape goes the same way; the store then writes afresh.
  defaults.set("fresh", true);
  Scratch::write(file(), "[1, 2]");
  EXPECT_EQ(defaults.value("fresh"), std::nullopt);
  defaults.set("fresh", true);
  EXPECT_TRUE(FileUserDefaults(file()).boolValue("fresh"));
}

TEST_F(FileUserDefaultsTest, RefusedValuesAndFailedWritesChangeNothing) {
  FileUserDefaults defaults(file());
  defaults.set("kept", std::string("before"));
  EXPECT_THROW(defaults.set("nan", std::nan("")), UserDefaultsError);
  EXPECT_THROW(defaults.set("text", std::string("\xC3\x28")), UserDefaultsError);
  EXPECT_EQ(defaults.keys(), std::vector<std::string>{"kept"});

  // A folder that cannot exist: its parent is a file.
  Scratch::write(scratch_ / "blocker", "a file");
  FileUserDefaults unwritable(scratch_ / "blocker" / "murmelo" / "defaults.json");
  try {
    unwritable.set("key", true);
    FAIL() << "the write succeeded";
  } catch (const UserDefaultsError& e) {
    EXPECT_EQ(e.kind(), UserDefaultsErrorKind::writeFailed);
    EXPECT_THAT(e.description(), HasSubstr("The settings could not be saved: "));
  }
  EXPECT_EQ(unwritable.value("key"), std::nullopt);
}

}  // namespace
