/*
 * Runs the whole synthesis on small fixture models, from text to chunks of samples. The fixture
 * class installs the files, loads both model variants into a cache and binds that cache and the
 * lexicon assets around each call. Tests then check chunk texts, variants, sample counts and log
 * lines, and that failures arise at the expected step with the expected message. Voice data and
 * the grapheme-to-phoneme models are shared between tests, so they are reset or unloaded where a
 * test depends on them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KokoroFixture.hpp"
#include "mlrt/Model.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Variant = KokoroSynthesizer::Variant;

// The fixture repository in the cache, its variants in a cache of their own,
// and the hub up (it serves nothing unless a test puts files there).
class SynthesisPipelineTest : public kokorotest::KokoroTest {
 protected:
  // The fixture files must be installed before the models are loaded from the model folder, and
  // the base class must be set up before either. Voice caches are shared by the whole process, so
  // they are emptied first.
  void SetUp() override {
    KokoroTest::SetUp();
    KokoroSynthesizer::resetVoiceCaches();
    startHub();
    installFixture();
    TtsModels models;
    // Both variants are registered up front, so a test can get either one without a loading step
    // of its own.
    for (const Variant variant : {Variant::fiveSecond, Variant::fifteenSecond}) {
      models.kokoroModels[variant] = mlrt::Model::load(modelFolder() / std::string(ModelNames::TTS::fileName(variant)));
    }
    cache_.registerPreloadedModels(models);
  }
  // Empties the shared voice caches before the base class takes its own setup down.
  void TearDown() override {
    KokoroSynthesizer::resetVoiceCaches();
    KokoroTest::TearDown();
  }

  // Synthesizes with both bindings in place, the assets outside and the cache inside, and hands
  // the detailed result out through both. Without a preference the variant is chosen
  // automatically.
  KokoroSynthesizer::SynthesisResult synthesize(const std::string& text, const std::string& voice = "af_heart",
                                                std::optional<Variant> preference = std::nullopt) {
    return KokoroSynthesizer::withLexiconAssets(assets_, [&] {
      return KokoroSynthesizer::withModelCache(
          cache_, [&] { return KokoroSynthesizer::synthesizeDetailed(text, voice, preference, {}, false, 1.0f); });
    });
  }

  // Returns the message of any TTSError, whatever its kind. Other exceptions escape and fail the
  // test.
  static std::string processingText(const std::function<void()>& body) {
    try {
      body();
    } catch (const TTSError& e) {
      return e.message();
    }
    return "no error";
  }

  // GoogleTest makes a new fixture object for each test, so the cache and the assets start fresh
  // every time and outlive each call that binds them.
  KokoroModelCache cache_;
  LexiconAssetManager assets_;
};

TEST_F(SynthesisPipelineTest, OneChunkEndToEnd) {
  const auto result = synthesize("Hello world.");
  ASSERT_EQ(result.chunks.size(), 1u);
  const auto& chunk = result.chunks[0];
  EXPECT_EQ(chunk.text, "Hello world.");
  EXPECT_EQ(chunk.variant, Variant::fiveSecond);
  // Each token is one frame; the 5 s variant drops its last 2400 samples.
  EXPECT_EQ(static_cast<std::int64_t>(chunk.samples.size()), chunk.tokenCount * 600 - 2400);
  // Samples are floats of four bytes each.
  EXPECT_EQ(result.diagnostics->audioSampleBytes, 4 * static_cast<std::int64_t>(chunk.samples.size()));
  EXPECT_GT(result.diagnostics->variantFootprints.at(Variant::fiveSecond), 0);
  EXPECT_GT(result.diagnostics->lexiconEntryCount, 0);
  const auto lines = messages("KokoroSynthesizer");
  ASSERT_GE(lines.size(), 3u);
  // Only the first three lines are pinned by position. Later ones are searched for, so lines added
  // between them break nothing.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"Starting synthesis: 'Hello world.'", "Input length: 12 characters",
                                      "Variant preference requested: automatic"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting audio inference across 1 chunk(s)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Text fits in single chunk"), lines.end());
}

TEST_F(SynthesisPipelineTest, AForcedVariantRunsEveryChunk) {
  const auto result = synthesize("Hello world.", "af_heart", Variant::fifteenSecond);
  EXPECT_EQ(result.chunks[0].variant, Variant::fifteenSecond);
  // The 15 s variant keeps all its samples, 600 for each token.
  EXPECT_EQ(static_cast<std::int64_t>(result.chunks[0].samples.size()), result.chunks[0].tokenCount * 600);
  EXPECT_EQ(messages("KokoroSynthesizer")[2], "Variant preference requested: 15s");
}

TEST_F(SynthesisPipelineTest, MultilingualModelsLoadForVoicesBesidesEnglish) {
  // One object serves the whole process, so what an earlier voice loaded stays until it is
  // unloaded.
  MultilingualG2PModel& multilingual = MultilingualG2PModel::shared();
  // Voices the fixture lacks fall back to the default voice, and the pipeline goes on.
  const struct {
    const char* voice;
    bool loads;
  } cases[] = {{"af_heart", false}, {"bm_george", false}, {"ef_dora", true},  {"ff_siwis", true},  {"hf_alpha", true},
               {"im_nicola", true}, {"jf_alpha", true},   {"pm_santa", true}, {"zf_xiaobei", true}};
  for (const auto& c : cases) {
    // Without this, an encoder left from the previous voice would be mistaken for one loaded by
    // this voice.
    unloadSharedModels();
    synthesize("hello", c.voice);
    // The encoder serves as the sign of loading: voices beginning with a or b must leave it
    // absent, the others must bring it in.
    EXPECT_EQ(multilingual.encoder() != nullptr, c.loads) << c.voice;
  }
  // The language reaches the chunker: "bonjour" is in no lexicon, and the echo model spells it.
  const auto result = synthesize("bonjour", "ff_siwis");
  EXPECT_EQ(result.chunks[0].words, std::vector<std::string>{"bonjour"});
}

TEST_F(SynthesisPipelineTest, FailuresAtTheirSteps) {
  const std::string cacheMessage =
      "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";
  // Neither bound: step 2.
  EXPECT_EQ(processingText([] { KokoroSynthesizer::synthesizeDetailed("hi", "af_heart", {}, {}, false, 1); }),
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
  // Lexicon assets without a cache: step 5, after the start lines.
  log_->reset();
  EXPECT_EQ(processingText([&] {
              KokoroSynthesizer::withLexiconAssets(
                  assets_, [] { KokoroSynthesizer::synthesizeDetailed("hi", "af_heart", {}, {}, false, 1); });
            }),
            cacheMessage);
  // The three start lines were written before the missing cache was noticed.
  EXPECT_EQ(messages("KokoroSynthesizer").size(), 3u);
  // Nothing to say: step 13.
  EXPECT_EQ(processingText([&] { synthesize("\U0001F642 ###"); }), "No valid words found in text");
}

TEST_F(SynthesisPipelineTest, OneFailingRunOutOfFiveFailsAfterTheOthersEnd) {
  const std::vector<float> style(static_cast<std::size_t>(kokorofixture::kVoiceWidth), 0.1f);
  std::vector<KokoroSynthesizer::ChunkEntry> entries(5);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Four ids, with 0 at both ends. The embedding below is stored under the same number, 4.
    entries[i].inputIds = {0, 5, 6, 0};
    entries[i].chunkTemplate.index = static_cast<std::int64_t>(i);
    entries[i].chunkTemplate.variant = Variant::fifteenSecond;
    entries[i].chunkTemplate.targetTokens = kokorofixture::kFifteenSecondTokens;
  }
  entries[3].chunkTemplate.targetTokens = 17;  // the model takes another length
  const std::map<std::int64_t, KokoroSynthesizer::VoiceEmbeddingData> embeddings{{4, {"af_heart", style, 1}}};
  KokoroSynthesizer::withModelCache(cache_, [&] {
    // One worker runs the entries in turn, two share them, and eight are more than there are
    // entries. The failure has to come out in each arrangement.
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      EXPECT_THROW(KokoroSynthesizer::runChunks(entries, embeddings, workers), std::exception) << workers;
    }
    // With the length put right the same entries succeed, so the exception came from that entry
    // alone.
    entries[3].chunkTemplate.targetTokens = kokorofixture::kFifteenSecondTokens;
    const auto results = KokoroSynthesizer::runChunks(entries, embeddings, 2);
    // Collected in a set, so the check does not depend on the order in which the runs end.
    std::set<std::int64_t> indices;
    for (const auto& result : results) indices.insert(result.index);
    EXPECT_EQ(indices, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  });
}

// A lexicon word as long as one chunk can hold is spoken in a chunk of its
// own; one symbol longer it is left out of the lexicon, and the text is
// still spoken (the word spelled by the grapheme-to-phoneme model).
TEST_F(SynthesisPipelineTest, TheLongestLexiconWordFitsAChunkAndALongerOneIsSpelled) {
  // Makes a pronunciation of the given number of symbols, each an "h".
  const auto word = [](std::size_t symbols) { return nlohmann::ordered_json(std::vector<std::string>(symbols, "h")); };
  nlohmann::ordered_json lexicon = {{"lower", kokorofixture::lexiconLower()},
                                    {"caseSensitive", kokorofixture::lexiconCaseSensitive()}};
  // The two end ids take up room in the chunk too, so a pronunciation has two symbols fewer than
  // the variant has tokens.
  const std::size_t most = kokorofixture::kFifteenSecondTokens - 2;  // the ids 0 at both ends
  lexicon["lower"]["longest"] = word(most);
  lexicon["lower"]["longer"] = word(most + 1);
  // Replaces the installed lexicon before the first synthesis of this test reads it.
  writeFile(modelFolder() / "us_lexicon_cache.json", lexicon.dump());

  // Keeps the error message, so that a failure shows its text instead of ending the test before
  // the log is checked.
  std::string problem;
  try {
    const auto result = synthesize("Hello longest. Hello longer.");
    std::vector<std::string> words;
    for (const auto& chunk : result.chunks) {
      if (chunk.words == std::vector<std::string>{"longest"}) {
        // The symbols plus the two end ids fill the variant exactly.
        EXPECT_EQ(chunk.tokenCount, kokorofixture::kFifteenSecondTokens);
        EXPECT_EQ(chunk.variant, Variant::fifteenSecond);
      }
      EXPECT_FALSE(chunk.samples.empty()) << chunk.text;
      words.insert(words.end(), chunk.words.begin(), chunk.words.end());
    }
    // No word may be lost or moved when the text is split, including the one left out of the
    // lexicon.
    EXPECT_EQ(words, (std::vector<std::string>{"Hello", "longest", "Hello", "longer"}));
  } catch (const TTSError& e) {
    problem = e.message();
  }
  EXPECT_EQ(problem, "");
  const auto lines = messages("KokoroSynthesizer");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Skipped 1 lexicon entry of more than " + std::to_string(most) + " symbols"),
            lines.end());
}

TEST_F(SynthesisPipelineTest, MissingModelsForOutOfLexiconWordsFailBeforeChunking) {
  // Removing the file is not enough: a model already loaded would still serve, so the shared
  // models are unloaded as well.
  fs::remove_all(modelFolder() / "G2PEncoder.mlmodelc");
  unloadSharedModels();
  const std::string message = processingText([&] { synthesize("hello zebra"); });
  // The message names the word that needed the model. What follows the colon is the cause and is
  // not pinned.
  EXPECT_TRUE(message.starts_with("G2P models unavailable but required for OOV words (zebra): ")) << message;
  // Words the lexicon holds need no model.
  EXPECT_EQ(synthesize("hello world").chunks.size(), 1u);
}

}  // namespace
}  // namespace vocalith
