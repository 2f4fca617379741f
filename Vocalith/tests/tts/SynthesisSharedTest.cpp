// The errors, constants and cache root both synthesis engines share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "support/ScopedEnvironment.hpp"
#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

// Each row pairs an error from one of the factories with the kind and text it has to carry. An
// empty message still keeps the prefix with its colon and space.
TEST(TTSErrorTest, DescriptionsPerCase) {
  struct Case {
    TTSError error;
    SynthesisErrorKind kind;
    std::string description;
  };
  const Case cases[] = {
      {TTSError::downloadFailed("no network"), SynthesisErrorKind::downloadFailed, "Download failed: no network"},
      {TTSError::corruptedModel("kokoro_21_5s.mlmodelc"), SynthesisErrorKind::corruptedModel,
       "Model kokoro_21_5s.mlmodelc is corrupted"},
      {TTSError::modelNotFound("kokoro_21_5s.mlmodelc"), SynthesisErrorKind::modelNotFound,
       "Model kokoro_21_5s.mlmodelc not found"},
      {TTSError::processingFailed(""), SynthesisErrorKind::processingFailed, "Processing failed: "},
      // A message that gives its own reason is the whole description, whatever the reason ends with.
      {TTSError::modelNotFoundWithReason("Failed to download a.json: The https address A was redirected to the "
                                         "plain http address B, which is not followed."),
       SynthesisErrorKind::modelNotFound,
       "Failed to download a.json: The https address A was redirected to the plain http address B, which is not "
       "followed."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.description(), c.description);
    // what() has to give the same text as description(), for callers that know only the standard
    // exception type.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
  // Callers catch the engine's type or any package error.
  EXPECT_THROW(throw TTSError::modelNotFound("x"), vocalith::Error);
}

TEST(TtsConstantsTest, VoiceTable) {
  const auto& voices = TtsConstants::availableVoices;
  // ASSERT ends the test on a wrong count, so the fixed indexes below, up to 53, stay inside the
  // table.
  ASSERT_EQ(voices.size(), 54u);
  EXPECT_EQ(voices[3], TtsConstants::defaultVoice);
  EXPECT_EQ(voices[3], "af_heart");
  // The indexes follow from the prefix counts below: 11 af, 9 am, 4 bf, 4 bm and 1 ef voices come
  // first, which puts the first em voice at 29.
  EXPECT_EQ(voices[29], "em_alex");
  EXPECT_EQ(voices[44], "pm_alex");
  EXPECT_EQ(voices[53], "zm_yunyang");
  // Prefix counts: the language letter picks the grapheme-to-phoneme language.
  std::map<std::string, int> prefixes;
  for (const auto voice : voices) {
    // The underscore in third place shows that the two characters before it are the whole prefix.
    ASSERT_EQ(voice[2], '_') << voice;
    ++prefixes[std::string(voice.substr(0, 2))];
  }
  const std::map<std::string, int> expected = {
      {"af", 11}, {"am", 9}, {"bf", 4}, {"bm", 4}, {"ef", 1}, {"em", 2}, {"ff", 1}, {"hf", 2}, {"hm", 2},
      {"if", 1},  {"im", 1}, {"jf", 4}, {"jm", 1}, {"pf", 1}, {"pm", 2}, {"zf", 4}, {"zm", 4},
  };
  EXPECT_EQ(prefixes, expected);
}

TEST(TtsConstantsTest, CleaningConstantsInOrder) {
  std::string text = "a  (b)\t[c]";
  // Brackets have to go before whitespace is collapsed. "a ( ) b" loses its brackets, leaving
  // three spaces that then become one; the other way round, the three spaces would stay.
  std::erase_if(text, [](char c) { return TtsConstants::strippedBracketCharacters.find(c) != std::string::npos; });
  text = std::regex_replace(text, std::regex(std::string(TtsConstants::whitespaceRunPattern)), " ");
  EXPECT_EQ(text, "a b c");
}

// Gives each test a base folder named after it, so that files one test puts in the way cannot
// disturb another.
class TtsCacheDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = ttstest::scratchDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The same test may run twice in one process, for example with --gtest_repeat, and must not
    // find its own earlier files.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  fs::path base_;
};

TEST_F(TtsCacheDirectoryTest, CreatedWithItsParentsOnce) {
  // The variable applies to the whole process; the named object holds it until the test ends and
  // then puts the old value back.
  testsupport::ScopedEnvironment cache("XDG_CACHE_HOME", (base_ / "deep" / "cache").string());
  const fs::path root = ttsCacheDirectory();
  EXPECT_EQ(root, base_ / "deep" / "cache" / "vocalith");
  EXPECT_TRUE(fs::is_directory(root));
  // The marker shows that the second call keeps the existing folder: one that emptied or recreated
  // it would lose the file.
  std::ofstream(root / "kept.txt") << "x";
  EXPECT_EQ(ttsCacheDirectory(), root);
  EXPECT_TRUE(fs::exists(root / "kept.txt"));
}

TEST_F(TtsCacheDirectoryTest, HomeFolderWithoutXdgVariable) {
  // With this variable unset the path comes from HOME, which therefore also points into the base
  // folder and keeps the test out of the user's real cache.
  testsupport::ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
  testsupport::ScopedEnvironment home("HOME", base_.string());
  EXPECT_EQ(ttsCacheDirectory(), base_ / ".cache" / "vocalith");
  EXPECT_TRUE(fs::is_directory(base_ / ".cache" / "vocalith"));
}

TEST_F(TtsCacheDirectoryTest, PlainFileInTheWayIsReturnedAsItIs) {
  testsupport::ScopedEnvironment cache("XDG_CACHE_HOME", base_.string());
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // cache folder is asked for.
  std::ofstream(base_ / "vocalith") << "not a folder";
  EXPECT_EQ(ttsCacheDirectory(), base_ / "vocalith");
  EXPECT_TRUE(fs::is_regular_file(base_ / "vocalith"));
}

TEST_F(TtsCacheDirectoryTest, FolderThatCannotBeCreatedThrowsTheFileSystemError) {
  std::ofstream(base_ / "file") << "x";
  // The parent is a plain file, so no folder can be made below it. This fails for root too, which
  // a test built on permissions would not.
  testsupport::ScopedEnvironment cache("XDG_CACHE_HOME", (base_ / "file" / "cache").string());
  EXPECT_THROW(ttsCacheDirectory(), fs::filesystem_error);
}
