#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "vocalith/foundation/AppLogger.hpp"

using vocalith::AppLogger;
using Level = AppLogger::Level;

namespace {

class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("applogger-" + std::to_string(::getpid()));
    unilog::Config config;
    config.directory = dir_;
    config.journal = false;
    unilog::configure(config);
    for (int l = 0; l < 5; ++l) unilog::setLevelEnabled(static_cast<unilog::Level>(l), true);
  }
  void TearDown() override {
    unilog::configure(unilog::defaultConfig());
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(AppLoggerTest, EachLevelMapsToItsLogTypeAndStandardErrorWord) {
  struct Case {
    Level level;
    unilog::Level type;
    const char* word;  // nullptr: nothing on standard error
  };
  const Case cases[] = {
      {Level::debug, unilog::Level::Debug, nullptr},    {Level::info, unilog::Level::Info, nullptr},
      {Level::notice, unilog::Level::Default, nullptr}, {Level::warning, unilog::Level::Error, "WARN"},
      {Level::error, unilog::Level::Error, "ERROR"},    {Level::fault, unilog::Level::Fault, "FAULT"},
  };
  AppLogger logger("Diarizer");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const auto since = unilog::Clock::now();
    ::testing::internal::CaptureStderr();
    logger.log(c.level, "hello");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.word) {
      EXPECT_NE(err.find(std::string("] [") + c.word + "] [Vocalith.Diarizer] hello\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    auto entries = unilog::readProcessEntries(since);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.type);
    EXPECT_EQ(entries[0].subsystem, "com.vocalithlabs");
    EXPECT_EQ(entries[0].category, "Diarizer");
    EXPECT_EQ(entries[0].message, "hello");
  }
}

TEST_F(AppLoggerTest, StandardErrorLineLayout) {
  for (const char* message : {"", "a message"}) {
    ::testing::internal::CaptureStderr();
    AppLogger("Diarizer").warning(message);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::regex layout(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Vocalith\.Diarizer\] )" + std::string(message) +
                            "\n$");
    EXPECT_TRUE(std::regex_match(err, layout)) << err;
  }
}

TEST_F(AppLoggerTest, WarningReachesStandardErrorWhenTheLogTypeIsDisabled) {
  unilog::setLevelEnabled(unilog::Level::Error, false);
  const auto since = unilog::Clock::now();
  ::testing::internal::CaptureStderr();
  AppLogger("X").warning("still visible");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN] [Vocalith.X] still visible\n"), std::string::npos);
  EXPECT_TRUE(unilog::readProcessEntries(since).empty());
}

TEST_F(AppLoggerTest, APrivateValueStaysInTheLogFileAndOffStandardError) {
  const auto since = unilog::Clock::now();
  ::testing::internal::CaptureStderr();
  AppLogger("KokoroChunker")
      .warning("Missing phoneme entries for: {} ({} words)", unilog::Private{"Quillo, Murmelo"}, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN] [Vocalith.KokoroChunker] Missing phoneme entries for: <private> (2 words)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Quillo"), std::string::npos);
  auto entries = unilog::readProcessEntries(since);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Missing phoneme entries for: Quillo, Murmelo (2 words)");
  EXPECT_EQ(entries[0].publicMessage(), "Missing phoneme entries for: <private> (2 words)");
}

TEST(AppLoggerLevel, RawValues) {
  for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

TEST(AppLoggerSubsystem, DefaultIsReadAtConstruction) {
  AppLogger before("A");
  AppLogger tts("com.vocalith.tts", "KokoroChunker");
  AppLogger::setDefaultSubsystem("changed");
  AppLogger after("B");
  AppLogger::setDefaultSubsystem("com.vocalithlabs");
  EXPECT_EQ(before.subsystem(), "com.vocalithlabs");
  EXPECT_EQ(after.subsystem(), "changed");
  EXPECT_EQ(tts.subsystem(), "com.vocalith.tts");
  EXPECT_EQ(tts.category(), "KokoroChunker");
}
