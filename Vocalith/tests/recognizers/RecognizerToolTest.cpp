// vocalith-tool transcribe --recognizer: from a models folder, from the cache
// filled by the loopback hub, streaming, and without models or hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "AsrFixture.hpp"
#include "RecognizerFixtures.hpp"
#include "download/HubFixture.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunProcess.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
namespace rf = vocalith::recognizerfixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs the real tool as a separate process against the fixture's folders and hub, and judges it by
// exit status and output alone.
class RecognizerToolTest : public HubFixture {
 protected:
  void SetUp() override {
#ifndef VOCALITH_TOOL
    GTEST_SKIP() << "built without vocalith-tool";
#else
    HubFixture::SetUp();
    // The path is fixed when the tests are built, but the program may not be there when they run;
    // then the tests are skipped, not failed.
    if (!fs::exists(VOCALITH_TOOL)) GTEST_SKIP() << "vocalith-tool is not built";
    std::vector<fx::Word> words;
    for (const std::size_t w : spoken_) words.push_back({w, fx::kDefaultAmplitude});
    // Five words, padded to at least 5 s, which is long enough for two streaming updates of 2 s
    // and a rest.
    fx::writeWav(root_ / "speech.wav", fx::speak(words, 2, 5 * 16000).samples);
#endif
  }

  // Runs the tool on the speech file with its data and state folders under the test's root, so the
  // user's own cache is neither read nor filled. An empty registry means the fixture's hub.
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& registry = {}) {
    ProcessResult result;
#ifdef VOCALITH_TOOL
    ScopedEnvironment url("REGISTRY_URL", registry.empty() ? hub_->baseURL() : registry);
    ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
    ScopedEnvironment state("XDG_STATE_HOME", (root_ / "state").string());
    ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
    std::vector<std::string> args = {VOCALITH_TOOL, "transcribe", (root_ / "speech.wav").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    result = runProcess(args, root_ / "run");
#else
    (void)arguments;
    (void)registry;
#endif
    return result;
  }

  // Gives an address where a connection should be refused: a server takes a port, the inner block
  // ends its life, and only the number is kept.
  std::string closedHub() {
    int port;
    {
      LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
      port = server.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
  }

  const std::vector<std::size_t> spoken_ = {0, 1, 2, 3, 4};
};

TEST_F(RecognizerToolTest, CtcAndTdtFromAModelsFolder) {
  rf::writeCtcModelSet(models() / "parakeet-ctc-ja", rf::CtcLanguage::japanese);
  rf::writeCtcModelSet(models() / "parakeet-ctc-zh-cn", rf::CtcLanguage::mandarin);
  rf::writeTdtJaModelSet(models() / "parakeet-tdt-ja");
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const std::string japanese = rf::ctcText(rf::CtcLanguage::japanese, spoken_);
  const std::string mandarin = rf::ctcText(rf::CtcLanguage::mandarin, spoken_);
  // --models may name the folder that holds the model sets or one set itself; ctc-zh is tried both
  // ways.
  const std::vector<Case> cases = {
      {{"--recognizer", "ctc-ja", "--models", models().string()}, japanese},
      {{"--recognizer", "ctc-zh", "--int8", "--models", (models() / "parakeet-ctc-zh-cn").string()}, mandarin},
      {{"--recognizer", "ctc-zh", "--models", models().string()}, mandarin},
      {{"--recognizer", "tdt-ja", "--models", models().string()}, japanese},
  };
  for (const Case& c : cases) {
    // With no hub to reach, success shows that the models came from the folder given.
    const ProcessResult result = run(c.arguments, closedHub());
    EXPECT_EQ(result.status, 0) << c.arguments[1] << ": " << result.err;
    EXPECT_EQ(result.out, c.text + "\n") << c.arguments[1];
  }
  // A folder given by hand that lacks a file is refused, not filled.
  fs::remove_all(models() / "parakeet-ctc-ja" / "vocab.json");
  const ProcessResult incomplete = run({"--recognizer", "ctc-ja", "--models", models().string()}, closedHub());
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_THAT(incomplete.err, HasSubstr("no complete set of CTC ja models"));
}

TEST_F(RecognizerToolTest, FromTheCacheFilledByTheHub) {
  rf::writeTdtJaModelSet(hubRepo(Repo::parakeetTdtJa));
  // No registry is passed, so the tool downloads from the fixture's hub, which serves the set just
  // written.
  const ProcessResult result = run({"--recognizer", "tdt-ja"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, rf::ctcText(rf::CtcLanguage::japanese, spoken_) + "\n");
  // The file must now lie under the data folder set by run, which shows that the download filled
  // the cache.
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "parakeet-tdt-ja" / "Jointerv2.mlmodelc"));
}

TEST_F(RecognizerToolTest, Qwen3AndItsStream) {
  rf::writeQwen3ModelFolder(models() / "qwen3-asr-0.6b" / "f32");
  const ProcessResult once = run({"--recognizer", "qwen3", "--language", "English", "--models", models().string()});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out, "Hello world.\n");
  const ProcessResult streamed = run({"--recognizer", "qwen3", "--stream", "--models", models().string()});
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  // Updates come at 2 s and 4 s with their time in front; the final transcript follows without
  // one.
  EXPECT_EQ(streamed.out, "[2.0s] Hello world.\n[4.0s] Hello world.\nHello world.\n");
  const ProcessResult unknown = run({"--recognizer", "qwen3", "--language", "Klingon", "--models", models().string()});
  EXPECT_EQ(unknown.status, 1);
  // The whole error output is compared, so nothing else may be written before the language is
  // refused.
  EXPECT_EQ(unknown.err, "error: unknown language 'Klingon'\n");
}

TEST_F(RecognizerToolTest, WithoutModelsOrHubOneErrorLine) {
  // One recognizer of each family, with an empty cache and no hub, so the download has to fail.
  for (const std::string recognizer : {"ctc-ja", "qwen3"}) {
    const ProcessResult result = run({"--recognizer", recognizer}, closedHub());
    EXPECT_EQ(result.status, 1) << recognizer;
    EXPECT_EQ(result.out, "") << recognizer;
    // One error line; the log's own warnings may come before it.
    std::vector<std::string> errorLines;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("error: ")) errorLines.push_back(line);
    }
    // This must stop the test on a mismatch, since the next check reads the first element.
    ASSERT_EQ(errorLines.size(), 1u) << recognizer << ": " << result.err;
    EXPECT_THAT(errorLines[0], HasSubstr("Could not connect to the server.")) << recognizer;
  }
}

TEST_F(RecognizerToolTest, OptionsThatDoNotFit) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--recognizer", "ctc-fr"}, "error: unknown recognizer 'ctc-fr' (ctc-ja, ctc-zh, tdt-ja or qwen3)\n"},
      {{"--recognizer", "ctc-ja", "--stream"}, "error: --language and --stream are for the qwen3 recognizer\n"},
      {{"--recognizer", "tdt-ja", "--int8"}, "error: --int8 is for the ctc-zh and qwen3 recognizers\n"},
  };
  // The error output must match in full, with no connection error in it, so these options are
  // refused before the hub is tried. Status 2 marks wrong usage, against 1 for the failed runs
  // above.
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments, closedHub());
    EXPECT_EQ(result.status, 2) << c.arguments[1];
    EXPECT_EQ(result.err, c.error) << c.arguments[1];
  }
  // --stream without --recognizer has no message of its own and gets the usage text.
  const ProcessResult usage = run({"--stream"}, closedHub());
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, StartsWith("usage: "));
}

}  // namespace
