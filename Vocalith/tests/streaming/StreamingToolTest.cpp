// vocalith-tool stream and vad on fixture models and WAV files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "StreamingTestSupport.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/foundation/AudioWAV.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using fx::Tone;
using testsupport::ProcessResult;
using testsupport::runProcess;
using testsupport::ScopedEnvironment;

// Runs the real tool as a child process on files in a private folder. The environment members are
// set before each test body, so the child sees an empty data folder and a registry address where
// nothing answers.
class StreamingToolTest : public ::testing::Test {
 protected:
  std::filesystem::path wav(const std::string& name, const std::vector<float>& samples) {
    const auto bytes = AudioWAV::data(samples, 16000);
    const std::filesystem::path file = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  ProcessResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VOCALITH_TOOL);
    return runProcess(arguments, dir_ / "scratch");
  }
  // Splits at line breaks without adding an empty entry for a final one: "a\nb\n" and "a\nb" both
  // give two lines, and an empty text gives none.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      // Without this break, end + 1 would wrap from npos to 0 and the loop would start over. The
      // substr above copes with npos, as it cuts the length to what is left.
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  // Declared before data_, whose initializer builds its path from this folder; members are
  // initialized in order of declaration.
  TempFolder dir_;
  // No cached models and no hub: the tools must say so in one line.
  ScopedEnvironment data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnvironment registry_{"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(closedPort())};

  // The server lives only for this call, so the returned port was free a moment ago and has no
  // listener once the call is over.
  static int closedPort() {
    testsupport::LoopbackHttpServer server([](const testsupport::TestHttpRequest&, testsupport::TestConnection&) {});
    return server.port();
  }
};

// The text runs on across the end of an utterance: the partial after EOU still begins with alpha,
// and so does the final line. Here --models names the bundle folder itself, while the Nemotron run
// below names the parent of a cache-like layout.
TEST_F(StreamingToolTest, StreamPrintsPartialsTheEndOfUtteranceAndTheFinalText) {
  const auto file =
      wav("speech.wav", fx::render({{Tone::alpha, 5120}, {Tone::endOfUtterance, 40000}, {Tone::bravo, 5120}}));
  const ProcessResult r = run({"stream", file.string(), "--variant", "parakeet-eou-160ms", "--models",
                               FixtureCache::eou(StreamingChunkSize::ms160).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{"partial: alpha", "EOU", "partial: alpha bravo", "final: alpha bravo"}));

  // A models folder laid out as the cache is, for a Nemotron variant.
  copyFolder(FixtureCache::nemotron("560", fx::nemotron560()), dir_ / "models" / "nemotron-streaming" / "560ms");
  // At 16 kHz, 560 ms are 8960 samples, so charlie fills one chunk and delta only half of the
  // next. The second word appears only if the tool also processes the incomplete chunk at the end
  // of the file.
  const auto words = wav("words.wav", fx::render({{Tone::charlie, 8960}, {Tone::delta, 4480}}));
  const ProcessResult n =
      run({"stream", words.string(), "--variant", "nemotron-560ms", "--models", (dir_ / "models").string()});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(lines(n.out),
            (std::vector<std::string>{"partial: charlie", "partial: charlie delta", "final: charlie delta"}));
}

TEST_F(StreamingToolTest, VadPrintsSegmentsOrStreamEvents) {
  const auto& models = FixtureCache::folder("tool-vad", [](const std::filesystem::path& f) {
    fx::writeVadBundle(f / "silero-vad" / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  });
  // Speech in chunks 4 to 7 (0.256 s each) of four seconds.
  const auto file =
      wav("speech.wav", fx::render({{std::nullopt, 16384}, {Tone::alpha, 16384, 0.5f}, {std::nullopt, 31232}}));
  // The tone spans samples 16384 to 32768, or 1.024 s to 2.048 s. The printed segment is 0.1 s
  // wider on both sides: 0.924 and 2.148.
  const ProcessResult offline = run({"vad", file.string(), "--models", models.string()});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "0.924\u20132.148\n");
  // Streaming must give the same borders as the offline run, here also in samples: 16384 - 1600 =
  // 14784 and 32768 + 1600 = 34368.
  const ProcessResult streamed = run({"vad", file.string(), "--models", models.string(), "--stream"});
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(lines(streamed.out),
            (std::vector<std::string>{"speechStart 0.924 (sample 14784)", "speechEnd 2.148 (sample 34368)"}));
}

TEST_F(StreamingToolTest, WithoutModelsOrHubEachSaysSoInOneLine) {
  const auto file = wav("quiet.wav", std::vector<float>(16000, 0.0f));
  for (const auto& arguments : {std::vector<std::string>{"stream", file.string(), "--variant", "nemotron-1120ms"},
                                std::vector<std::string>{"stream", file.string(), "--variant", "parakeet-eou-320ms"},
                                std::vector<std::string>{"vad", file.string()},
                                std::vector<std::string>{"vad", file.string(), "--models", (dir_ / "none").string()}}) {
    const ProcessResult r = run(arguments);
    EXPECT_EQ(r.status, 1) << arguments[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Log lines may come first; the error is one line, the last.
    const auto errorLines = lines(r.err);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(errorLines.empty());
    EXPECT_TRUE(errorLines.back().starts_with("error: ")) << r.err;
    EXPECT_EQ(
        std::count_if(errorLines.begin(), errorLines.end(), [](const auto& l) { return l.starts_with("error: "); }), 1)
        << r.err;
  }
  // The name of a family is not a variant. This is an error in the arguments, told apart by status
  // 2 from the status 1 of a run that finds no models.
  const ProcessResult unknown = run({"stream", file.string(), "--variant", "parakeet-eou"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown variant 'parakeet-eou'"), std::string::npos);
}

}  // namespace
}  // namespace vocalith
