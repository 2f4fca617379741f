// The preprocess and say-as commands of vocalith-tool, run as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/RunProcess.hpp"
#include "tts/PeerPrograms.hpp"

namespace {

// The tool's path goes in front as the program to run; the list is taken by value, so the caller's
// arguments stay unchanged. The empty result of a build without the tool is never checked, because
// SetUp skips those tests.
vocalith::testsupport::ProcessResult runTool(std::vector<std::string> arguments) {
#ifdef VOCALITH_TOOL
  arguments.insert(arguments.begin(), VOCALITH_TOOL);
  return vocalith::testsupport::runProcess(arguments, vocalith::ttstest::scratchDir() / "tool");
#else
  (void)arguments;
  return {};
#endif
}

class FrontEndToolTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a missing tool does not count as a
  // failure.
  void SetUp() override {
#ifndef VOCALITH_TOOL
    GTEST_SKIP() << "built without vocalith-tool";
#else
    if (!std::filesystem::exists(VOCALITH_TOOL)) GTEST_SKIP() << "vocalith-tool is not built";
#endif
  }
};

// A date in SSML, a clock time, money, a unit and phonetic markup.
constexpr const char* kMixed =
    "On <say-as interpret-as=\"date\">12/25/2024</say-as> at 7:05 pay $3.50 for 2 kg of "
    "[tomatoes](/t\u0259\u02C8me\u026Ato\u028Az/).";
constexpr const char* kMixedSpoken =
    "On December twenty-fifth twenty twenty-four at seven oh five pay three dollars and fifty cents for two "
    "kilograms of tomatoes.";

}  // namespace

TEST_F(FrontEndToolTest, PreprocessPrintsTheTextAndOneOverride) {
  const auto run = runTool({"preprocess", kMixed});
  ASSERT_EQ(run.status, 0) << run.err;
  // The index counts from zero and takes each part of a hyphenated word as a word: "twenty-fifth"
  // and "twenty-four" add one each, which moves "tomatoes" from 19 to 21.
  EXPECT_EQ(run.out, std::string(kMixedSpoken) + "\n" +
                         "override 21: \"tomatoes\" /t\u0259\u02C8me\u026Ato\u028Az/ tokens "
                         "[t\u0259\u02C8me\u026Ato\u028Az]\n");
}

TEST_F(FrontEndToolTest, PreprocessJson) {
  const auto run = runTool({"preprocess", kMixed, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["text"], kMixedSpoken);
  ASSERT_EQ(json["phoneticOverrides"].size(), 1u);
  const auto& made = json["phoneticOverrides"][0];
  EXPECT_EQ(made["wordIndex"], 21);
  EXPECT_EQ(made["word"], "tomatoes");
  EXPECT_EQ(made["raw"], "t\u0259\u02C8me\u026Ato\u028Az");
  EXPECT_EQ(made["scalarTokens"].size(), 10u);
}

TEST_F(FrontEndToolTest, SayAs) {
  // With "dmy" the day is read first and also spoken first, unlike the month-first date in the
  // mixed text.
  auto run = runTool({"say-as", "date", "25.12.1999", "--format", "dmy"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "twenty-fifth December nineteen ninety-nine\n");
  run = runTool({"say-as", "fraction", "2+3/4"});
  EXPECT_EQ(run.out, "two and three quarters\n");
}

TEST_F(FrontEndToolTest, MissingArgumentsShowTheUsage) {
  // preprocess takes exactly one text, so none and two are both refused; "say-as date" lacks the
  // text to speak.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"preprocess"}, {"preprocess", "a", "b"}, {"say-as", "date"}, {"say-as"}}) {
    const auto run = runTool(args);
    EXPECT_EQ(run.status, 2) << args.front();
    EXPECT_THAT(run.err, ::testing::HasSubstr("usage: vocalith-tool " + args.front()));
  }
}
