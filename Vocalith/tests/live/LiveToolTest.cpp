// vocalith-tool live: the updates and the same final text as transcribe, a
// vocabulary, and one error line without models or hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "LiveTestSupport.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunProcess.hpp"

using namespace vocalith;
using namespace vocalith::livetest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs the built vocalith-tool as a child process on a WAV file of fixture words and compares its
// exit status, output and error text with what the scene holds.
class LiveToolTest : public LiveHubTest {
 protected:
  void SetUp() override {
#ifndef VOCALITH_TOOL
    GTEST_SKIP() << "built without vocalith-tool";
#else
    LiveHubTest::SetUp();
    if (!fs::exists(VOCALITH_TOOL)) GTEST_SKIP() << "vocalith-tool is not built";
    // Words must be added in time order, because the expected text follows the order of the calls.
    // With 15 s centres, 2.0 and 6.0 fall in the first, 18.5 and 26.0 in the second and 34.0 in
    // the last; with 11 s centres, 26.0 moves to the third.
    Scene scene(36.0);
    scene.word(9, 2.0).word(10, 6.0).word(3, 18.5).word(8, 26.0).word(7, 34.0);
    text_ = scene.text();
    asrfx::writeWav(root_ / "speech.wav", scene.samples());
#endif
  }

  // An empty registry selects this test's own hub.
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& registry = {}) {
    ProcessResult result;
#ifdef VOCALITH_TOOL
    // These three objects must outlive runProcess, since their settings hold only while they are
    // in scope.
    ScopedEnvironment url("REGISTRY_URL", registry.empty() ? hub_->baseURL() : registry);
    ScopedEnvironment state("XDG_STATE_HOME", (root_ / "state").string());
    ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
    std::vector<std::string> args = {VOCALITH_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    result = runProcess(args, root_ / "run");
#else
    (void)arguments;
    (void)registry;
#endif
    return result;
  }

  // A closing line break adds no empty entry, so back() is the last line printed.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The transcript expected from speech.wav, without a line break.
  std::string text_;
};

}  // namespace

TEST_F(LiveToolTest, UpdatesThenTheTextTranscribeGives) {
  // The tool is given the folder that holds the model set, not the set itself.
  const std::string models = batchSet().parent_path().string();
  const std::string wav = (root_ / "speech.wav").string();
  const ProcessResult batch = run({"transcribe", wav, "--models", models});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.out, text_ + "\n");
  for (const std::string preset : {"default", "short-left-context"}) {
    SCOPED_TRACE(preset);
    const ProcessResult live = run({"live", wav, "--preset", preset, "--models", models});
    ASSERT_EQ(live.status, 0) << live.err;
    const auto out = lines(live.out);
    // At least two updates and the final line; this also guards front() and back() below.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.back(), "final: " + text_);
    // "C 0.90 hello world": the kind, the confidence with two decimals, the text.
    EXPECT_THAT(out.front(), StartsWith("C 0.90 hello"));
    // Stops before the last entry, which is the final line checked above.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      EXPECT_TRUE(out[i].starts_with("C ") || out[i].starts_with("V ")) << out[i];
    }
  }
}

TEST_F(LiveToolTest, WithoutModelsOrHubOneErrorLine) {
  int port;
  {
    // Binding a server yields a free port; leaving the block destroys it, so nothing should be
    // listening there when the tool connects.
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    port = server.port();
  }
  const ProcessResult result =
      run({"live", (root_ / "speech.wav").string()}, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> errors;
  // Other lines on the error stream are allowed, but just one may start with "error: ".
  for (const auto& line : lines(result.err)) {
    if (line.starts_with("error: ")) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_THAT(errors[0], HasSubstr("Could not connect to the server."));
}

TEST_F(LiveToolTest, OptionsThatDoNotFit) {
  const std::string wav = (root_ / "speech.wav").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The error stream must match in full, so no usage text may follow. No test creates v.txt: the
  // variant has to be refused before the file is missed.
  const Case cases[] = {
      {{"live", wav, "--preset", "long"}, "error: unknown preset 'long' (default or short-left-context)\n"},
      {{"live", wav, "--vocab", "v.txt", "--ctc-variant", "big"}, "error: unknown variant 'big' (ctc110m or ctc06b)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.error);
  }
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"live"}, {"live", wav, "--ctc-variant", "ctc110m"}}) {
    const ProcessResult result = run(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, StartsWith("usage: vocalith-tool live FILE"));
  }
  // An argument it does not know is named before the usage.
  const ProcessResult bogus = run({"live", wav, "--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_THAT(bogus.err, StartsWith("vocalith-tool: unknown option '--bogus'\nusage: vocalith-tool live FILE"));
}
