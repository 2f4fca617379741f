// pocket-fixture and the pocket-speak and pocket-clone commands of
// vocalith-tool, run as a developer would: with an empty cache the fixture
// repository comes from the loopback hub, and the encoder only for cloning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/RunProcess.hpp"
#include "tts/PeerPrograms.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Both tests start real programs as child processes and judge them by exit status, printed output
// and the files they leave under the per-test folder root_.
class PocketToolsTest : public kokorotest::KokoroTest {
 protected:
  void SetUp() override {
#if !defined(VOCALITH_TOOL) || !defined(POCKET_FIXTURE_TOOL)
    GTEST_SKIP() << "built without vocalith-tool or pocket-fixture";
#else
    // The macros hold paths fixed at build time, so the programs may still be absent when the test
    // runs. GTEST_SKIP returns from SetUp, and gtest then leaves out the test body.
    if (!fs::exists(VOCALITH_TOOL) || !fs::exists(POCKET_FIXTURE_TOOL)) GTEST_SKIP() << "the tools are not built";
    // The fixture's tokenizer has a trained vocabulary, which needs the SentencePiece trainer.
    if (!ttstest::findProgram("spm_train")) GTEST_SKIP() << "spm_train is not installed (scripts/setup installs it)";
    KokoroTest::SetUp();
#endif
  }
  // Turns a command into a full argument list. A leading "pocket-fixture" is replaced by that
  // program's path, while any other first word stays as a subcommand behind the path of
  // vocalith-tool: {"pocket-speak", "Hi"} becomes {VOCALITH_TOOL, "pocket-speak", "Hi"}. The list
  // must not be empty, since front() is read at once.
  testsupport::ProcessResult run(std::vector<std::string> arguments) {
#if defined(VOCALITH_TOOL) && defined(POCKET_FIXTURE_TOOL)
    if (arguments.front() == "pocket-fixture") {
      arguments.front() = POCKET_FIXTURE_TOOL;
    } else {
      arguments.insert(arguments.begin(), VOCALITH_TOOL);
    }
#endif
    return testsupport::runProcess(arguments, root_ / "run");
  }
  fs::path hubPocket() const { return root_ / "hub" / "Vocalithlabs" / "pocket-tts-coreml"; }
  fs::path cachePocket() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }
  // Matches the text anywhere in the request path, not just at its start, so a bundle's name is
  // enough to count the requests for files inside it.
  static std::size_t requestsUnder(const testsupport::LoopbackHub& hub, const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& request : hub.requests()) count += request.path.find(prefix) != std::string::npos ? 1 : 0;
    return count;
  }
  // Gives the first `count` lines of newline-terminated text with their newlines, so two lines of
  // "a\nb\nc\n" are "a\nb\n". Shorter text ends the loop early.
  static std::string lines(const std::string& text, std::size_t count) {
    std::string head;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count && start < text.size(); ++i) {
      const std::size_t end = text.find('\n', start);
      head += text.substr(start, end - start + 1);
      start = end + 1;
    }
    return head;
  }
};

TEST_F(PocketToolsTest, FixtureToolWritesTheRepository) {
  const fs::path repo = root_ / "repo";
  const auto written = run({"pocket-fixture", repo.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  // The encoder belongs to the written repository too, though speaking does not fetch it.
  for (const char* bundle : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                             "mimi_decoder_v2.mlmodelc", "mimi_encoder.mlmodelc"}) {
    EXPECT_TRUE(fs::exists(repo / bundle / "model.mil")) << bundle;
    EXPECT_TRUE(fs::exists(repo / bundle / "metadata.json")) << bundle;
  }
  // 4001 rows of 1024 four-byte floats: 4097024 floats, the exact count the constants loader asks
  // for.
  EXPECT_EQ(fs::file_size(repo / "constants_bin" / "text_embed_table.bin"), 4001u * 1024u * 4u);
  EXPECT_EQ(fs::file_size(repo / "constants_bin" / "bos_emb.bin"), 32u * 4u);
  // A voice row is 1024 floats or 4096 bytes, so this prompt has 20 rows, well under the loader's
  // limit of 250.
  EXPECT_EQ(fs::file_size(repo / "constants_bin" / "alba_audio_prompt.bin"), 20u * 4096u);
  std::ifstream manifest(repo / "constants_bin" / "manifest.json");
  const auto state = nlohmann::json::parse(manifest).at("mimi_init_state");
  // The loop below looks up the names the synthesizer uses and would not notice a surplus entry in
  // the manifest; the count does.
  EXPECT_EQ(state.size(), 26u);
  for (const auto& [name, output] : PocketTtsSynthesizer::mimiStateOutputNames()) {
    ASSERT_TRUE(state.contains(name)) << name;
    EXPECT_EQ(fs::file_size(repo / "constants_bin" / "mimi_init_state" / (name + ".bin")),
              state[name]["bytes"].get<std::uint64_t>());
  }
  // A trained vocabulary: words in a piece or a few, not letter by letter.
  const std::string model = readFile(repo / "constants_bin" / "tokenizer.model");
  const SentencePieceTokenizer tokenizer(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
  // The sentence has 31 characters, so a vocabulary of single letters would give far more than 15
  // pieces.
  EXPECT_LT(tokenizer.encode("Hello there, the weather today.").size(), 15u);
  // 300 rows are more than the 250 a voice may have. Like the missing folder below, this is
  // refused as a bad argument with status 2.
  EXPECT_EQ(run({"pocket-fixture", repo.string(), "--voice-rows", "300"}).status, 2);
  EXPECT_EQ(run({"pocket-fixture"}).status, 2);
}

TEST_F(PocketToolsTest, SpeakAndCloneFromTheHub) {
  const auto written = run({"pocket-fixture", hubPocket().string()});
  ASSERT_EQ(written.status, 0) << written.err;
  auto& hub = startHub();
  // Proves that the files found in the cache later were fetched by the command itself.
  ASSERT_FALSE(fs::exists(cachePocket()));

  const fs::path a = root_ / "a.wav", b = root_ / "b.wav", streamed = root_ / "s.wav";
  // The seed fixes the noise, which lets the runs below be compared byte for byte.
  const auto first = run({"pocket-speak", "Hello there.", "--seed", "7", "--out", a.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // End of speech at step 10 of the fixture; a short text has 3 frames after it, plus 2.
  EXPECT_EQ(lines(first.out, 1), "15 frames, 1.20 s, end of speech at step 10\n");
  EXPECT_TRUE(fs::exists(cachePocket() / "flowlm_step.mlmodelc" / "model.mil"));
  EXPECT_EQ(requestsUnder(hub, "mimi_encoder.mlmodelc"), 0u);
  const auto second = run({"pocket-speak", "Hello there.", "--seed", "7", "--out", b.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(readFile(a), readFile(b));
  // The stream gives the same audio, one line per frame.
  const auto stream = run({"pocket-speak", "Hello there.", "--seed", "7", "--stream", "--out", streamed.string()});
  ASSERT_EQ(stream.status, 0) << stream.err;
  EXPECT_EQ(lines(stream.out, 2), "chunk 1/1 frame 0: 1920 samples\nchunk 1/1 frame 1: 1920 samples\n");
  // Frames count from 0, so the last of 15 is frame 14. At 24000 Hz a frame of 1920 samples lasts
  // 0.08 s, which makes the 1.20 s reported above.
  EXPECT_NE(stream.out.find("chunk 1/1 frame 14: 1920 samples\n"), std::string::npos);
  EXPECT_EQ(readFile(streamed), readFile(a));
  // A program independent of the project reads the header: sample rate, channels, bits per sample.
  // Without soxi these checks are left out and the test goes on.
  if (const auto soxi = ttstest::findProgram("soxi")) {
    EXPECT_EQ(ttstest::runProgram({soxi->string(), "-r", a.string()}), "24000\n");
    EXPECT_EQ(ttstest::runProgram({soxi->string(), "-c", a.string()}), "1\n");
    EXPECT_EQ(ttstest::runProgram({soxi->string(), "-b", a.string()}), "16\n");
  }
  EXPECT_EQ(requestsUnder(hub, "mimi_encoder.mlmodelc"), 0u);

  // Cloning fetches the encoder, once.
  const auto espeak = ttstest::findProgram("espeak-ng");
  const auto sox = ttstest::findProgram("sox");
  // The speaking checks have already run here, and a failure recorded above still counts despite
  // the skip.
  if (!espeak || !sox) GTEST_SKIP() << "espeak-ng or sox is not installed (scripts/setup installs them)";
  const fs::path spoken = root_ / "spoken.wav", voice = root_ / "me.voice";
  ttstest::runProgram({espeak->string(), "-w", spoken.string(), "Good morning, this is my voice speaking today."});
  const auto cloned = run({"pocket-clone", spoken.string(), voice.string()});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_GT(requestsUnder(hub, "mimi_encoder.mlmodelc"), 0u);
  // The voice file is made of whole rows of 4096 bytes.
  EXPECT_EQ(fs::file_size(voice) % 4096, 0u);
  const auto withVoice = run({"pocket-speak", "Hello there.", "--voice-file", voice.string(), "--out", b.string()});
  ASSERT_EQ(withVoice.status, 0) << withVoice.err;
  // Status 2 stands for an incomplete command line. Status 1, in the last check, is for a complete
  // command whose work fails, here on an input file that does not exist.
  EXPECT_EQ(run({"pocket-speak"}).status, 2);
  EXPECT_EQ(run({"pocket-clone", spoken.string()}).status, 2);
  EXPECT_EQ(run({"pocket-clone", (root_ / "absent.wav").string(), voice.string()}).status, 1);
}

}  // namespace
}  // namespace vocalith
