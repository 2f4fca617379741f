// kokoro-fixture and the g2p, chunk and speak commands of vocalith-tool, run
// as a developer would, on the fixture repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "KokoroFixture.hpp"
#include "support/RunProcess.hpp"
#include "tts/PeerPrograms.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

class KokoroToolsTest : public kokorotest::KokoroTest {
 protected:
  // Skips before the base set-up runs, so no folder is made and no environment variable is changed
  // when the tools are absent.
  void SetUp() override {
#if !defined(VOCALITH_TOOL) || !defined(KOKORO_FIXTURE_TOOL)
    GTEST_SKIP() << "built without vocalith-tool or kokoro-fixture";
#else
    if (!fs::exists(VOCALITH_TOOL) || !fs::exists(KOKORO_FIXTURE_TOOL)) GTEST_SKIP() << "the tools are not built";
    KokoroTest::SetUp();
#endif
  }
  testsupport::ProcessResult run(std::vector<std::string> arguments) {
#if defined(VOCALITH_TOOL) && defined(KOKORO_FIXTURE_TOOL)
    // Puts the program in front: "g2p", "cat" becomes the path of vocalith-tool, "g2p", "cat". The
    // list must not be empty, since its first entry chooses the program.
    arguments.insert(arguments.begin(), arguments.front() == "kokoro-fixture" ? KOKORO_FIXTURE_TOOL : VOCALITH_TOOL);
    // The fixture tool has no subcommands, so the word that chose it is removed and only its own
    // arguments follow the path.
    if (arguments[1] == "kokoro-fixture") arguments.erase(arguments.begin() + 1);
#endif
    return testsupport::runProcess(arguments, root_ / "run");
  }
};

TEST_F(KokoroToolsTest, FixtureToolWritesTheRepository) {
  const auto written = run({"kokoro-fixture", (root_ / "repo").string()});
  ASSERT_EQ(written.status, 0) << written.err;
  for (const char* file : {"MultilingualG2PEncoder.mlmodelc/model.mil", "MultilingualG2PDecoder.mlmodelc/model.mil",
                           "G2PEncoder.mlmodelc/model.mil", "G2PDecoder.mlmodelc/model.mil", "g2p_vocab.json",
                           "vocab_index.json", "us_lexicon_cache.json", "voices/af_heart.json",
                           "kokoro_21_5s.mlmodelc/model.mil", "kokoro_21_15s.mlmodelc/model.mil"}) {
    EXPECT_TRUE(fs::exists(root_ / "repo" / file)) << file;
  }
  // Names after the folder restrict what is written; without them the whole repository is.
  const auto some = run({"kokoro-fixture", (root_ / "some").string(), "vocabulary", "voices"});
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_TRUE(fs::exists(root_ / "some" / "vocab_index.json"));
  EXPECT_FALSE(fs::exists(root_ / "some" / "g2p_vocab.json"));
  // An unknown part name and a missing folder are both mistakes in the arguments, which end with
  // status 2.
  EXPECT_EQ(run({"kokoro-fixture", (root_ / "x").string(), "speakers"}).status, 2);
  EXPECT_EQ(run({"kokoro-fixture"}).status, 2);
}

TEST_F(KokoroToolsTest, G2pPrintsTheModelsPhonemes) {
  installFixture();
  const auto french = run({"g2p", "bonjour", "--language", "fra"});
  ASSERT_EQ(french.status, 0) << french.err;
  EXPECT_EQ(french.out, "b o n j o u r\n");
  const auto english = run({"g2p", "cat"});
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(english.out, "k \u00E6 t\n");
  // The arguments are valid here but the text yields no phonemes, so the status is 1 and not the 2
  // of a wrong command line.
  EXPECT_EQ(run({"g2p", "???"}).status, 1);
  // The language is given as a code such as "fra", and its English name is refused.
  EXPECT_EQ(run({"g2p", "x", "--language", "French"}).status, 2);
  EXPECT_EQ(run({"g2p"}).status, 2);
}

TEST_F(KokoroToolsTest, ChunkPrintsEachChunk) {
  installFixture();
  const auto english = run({"chunk", "Hello, world. It costs $5."});
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(
      english.out,
      "chunk 1: Hello, world. It costs five dollars.\n"
      "  words: Hello world It costs five dollars\n"
      "  phonemes: h \u0259 l \u02C8 O , w \u02C8 \u025C \u0279 l d . \u02C8 \u026A t \u2423 k \u02C8 \u0254 s t s "
      "\u2423 f \u02C8 I v \u2423 d \u02C8 \u0251 l \u0259 \u0279 z .\n"
      "  tokens: 37\n");
  // A French voice spells unknown words with the multilingual model; a small capacity cuts the text.
  const auto french = run({"chunk", "Bonjour le monde", "--voice", "ff_siwis", "--capacity", "24"});
  ASSERT_EQ(french.status, 0) << french.err;
  // "Bonjour le" is 7 + 1 + 2 = 10 tokens and "monde" is 5. Joined by a space they would make 16,
  // so the cut at capacity 24 shows that the limit takes effect below its nominal number.
  EXPECT_EQ(french.out,
            "chunk 1: Bonjour le\n  words: Bonjour le\n  phonemes: b o n j o u r \u2423 l e\n  tokens: 10\n"
            "chunk 2: monde\n  words: monde\n  phonemes: m o n d e\n  tokens: 5\n");
  EXPECT_EQ(run({"chunk", "x", "--capacity", "many"}).status, 2);
}

TEST_F(KokoroToolsTest, ChunkFetchesTheVocabularyAndLexiconItLacks) {
  auto& hub = startHub();
  kokorofixture::writeRepository(hubRepository());
  // Only the English grapheme-to-phoneme pair is installed locally, which leaves the vocabulary
  // and the lexicon for the command to fetch.
  kokorofixture::writeEnglishPair(modelFolder());
  const auto result = run({"chunk", "Good morning"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "chunk 1: Good morning");
  // One request each: the files are fetched once and not again within the same run.
  EXPECT_EQ(hub.requestCount(hubFilePath("vocab_index.json")), 1u);
  EXPECT_EQ(hub.requestCount(hubFilePath("us_lexicon_cache.json")), 1u);
  EXPECT_TRUE(fs::exists(modelFolder() / "us_lexicon_cache.json"));
}

TEST_F(KokoroToolsTest, SpeakWritesAWavOfThePredictedLength) {
  installFixture();
  const fs::path out = root_ / "a.wav";
  const auto spoken = run({"speak", "Hello, world. It costs $5.", "--out", out.string()});
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  // 37 phoneme tokens and the two boundary ids, one frame each, less the 5 s variant's last 2400 samples.
  EXPECT_EQ(spoken.out, "chunk 1 [5s] 39 tokens, 21000 samples: Hello, world. It costs five dollars.\nwrote " +
                            out.string() + " (42044 bytes)\n");
  const auto json = run({"speak", "Hello, world.", "--variant", "15s", "--speed", "0.5", "--post", "--json", "--out",
                         (root_ / "b.wav").string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"variant\": \"15s\""), std::string::npos) << json.out;
  // A voice and a speaker number exclude each other, and only the existing variants are accepted.
  // Both mistakes end with status 2.
  EXPECT_EQ(run({"speak", "x", "--voice", "af_heart", "--speaker", "3"}).status, 2);
  EXPECT_EQ(run({"speak", "x", "--variant", "10s"}).status, 2);

  const auto soxi = ttstest::findProgram("soxi");
  // Skipping here comes after the checks above have run, so a failure among them is still reported
  // on a machine without soxi.
  if (!soxi) GTEST_SKIP() << "soxi is not installed (scripts/setup installs sox)";
  const auto facts = [&](const char* option) {
    return testsupport::runProcess({soxi->string(), option, out.string()}, root_).out;
  };
  // An independent reader confirms the header: 24000 samples a second, one channel, 16 bits. The
  // 21000 samples are 0.875 seconds of sound.
  EXPECT_EQ(facts("-r"), "24000\n");
  EXPECT_EQ(facts("-c"), "1\n");
  EXPECT_EQ(facts("-b"), "16\n");
  EXPECT_EQ(facts("-s"), "21000\n");
}

}  // namespace
}  // namespace vocalith
