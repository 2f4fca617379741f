/*
 * Exercises the Kokoro manager from voice resolution through initialization and speech to cleanup.
 * The resolution test needs no files; the fixture tests run against a loopback hub that serves a
 * fixture repository, so a test can inject faults and count requests. Voice caches and the shared
 * vocabulary outlive a manager, so the fixture resets them before a test runs. Synthesis requires
 * an earlier initialize(), which either fetches the models itself or takes ones the test has
 * already loaded.
 */
#include <gtest/gtest.h>

#include <limits>

#include "KokoroFixture.hpp"
#include "mlrt/Model.hpp"
#include "support/ScopedUmask.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroTtsManager.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Variant = ModelNames::TTS::Variant;

TEST(KokoroVoiceResolutionTest, VoiceOrSpeakerId) {
  // A default voice made only of white space counts as none given, and the built-in default takes
  // its place.
  EXPECT_EQ(KokoroTtsManager(" \n").defaultVoice(), "af_heart");
  const KokoroTtsManager manager("bf_emma", 999);
  // Here the default speaker is 0. Asking for 0 therefore returns the configured "af_sky",
  // although speaker 54, which wraps to 0, gives "af_alloy".
  const KokoroTtsManager zero("af_sky", 0);
  const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  const struct {
    const KokoroTtsManager* manager;
    std::optional<std::string> voice;
    std::int64_t speaker;
    const char* expected;
  } cases[] = {
      {&manager, " bf_emma\n", 1, "bf_emma"}, {&manager, "xx_custom", 1, "xx_custom"},
      {&manager, "   ", 999, "bf_emma"},      {&manager, std::nullopt, 999, "bf_emma"},
      {&zero, std::nullopt, 0, "af_sky"},     {&zero, std::nullopt, 3, "af_heart"},
      {&zero, std::nullopt, 54, "af_alloy"},  {&zero, std::nullopt, -57, "af_heart"},
      {&zero, "  ", 53, "zm_yunyang"},        {&zero, std::nullopt, smallest, "bm_george"},
  };
  // A voice with text in it wins after trimming, even when its name is unknown. Otherwise the
  // manager's own speaker id selects its default voice, and other ids fit a magnitude taken modulo
  // 54: 54 gives 0, -57 gives 3, and the smallest 64-bit value gives 26. That last magnitude,
  // 2^63, does not fit a signed 64-bit integer, so it guards against negating the id directly.
  for (const auto& c : cases) {
    EXPECT_EQ(c.manager->resolveVoice(c.voice, c.speaker), c.expected) << c.voice.value_or("-") << " " << c.speaker;
  }
}

class KokoroTtsManagerTest : public kokorotest::KokoroTest {
 protected:
  // The base set-up runs first because the hub and its folders build on it. The voice caches and
  // the vocabulary are static, so without the resets a test could find data loaded by an earlier
  // one and never ask the hub.
  void SetUp() override {
    KokoroTest::SetUp();
    KokoroSynthesizer::resetVoiceCaches();
    KokoroVocabulary::shared().setIsLoaded(false);
    KokoroVocabulary::shared().setVocabulary({});
    hub_ = &startHub();
    kokorofixture::writeRepository(hubRepository());
  }
  void TearDown() override {
    KokoroSynthesizer::resetVoiceCaches();
    KokoroTest::TearDown();
  }
  // Counts the hub's requests for one voice file, which tells a download from an answer out of the
  // cache.
  std::size_t voiceRequests(const std::string& voice) const {
    return hub_->requestCount(hubFilePath("voices/" + voice + ".json"));
  }
  // The fixture variants, loaded from a folder of their own.
  TtsModels fixtureModels() {
    kokorofixture::writeVariants(root_ / "variants");
    TtsModels models;
    for (const Variant variant : {Variant::fiveSecond, Variant::fifteenSecond}) {
      models.kokoroModels[variant] =
          mlrt::Model::load(root_ / "variants" / std::string(ModelNames::TTS::fileName(variant)));
    }
    return models;
  }
  // Returns the description, which includes the prefix of the error's kind. Exceptions other than
  // TTSError pass through and fail the test.
  static std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const TTSError& e) {
      return e.description();
    }
    return "no error";
  }
  // Points at the hub that startHub() returns by reference; the fixture does not delete it.
  testsupport::LoopbackHub* hub_ = nullptr;
};

TEST_F(KokoroTtsManagerTest, InitializeFetchesEverythingIntoAnEmptyCacheAndSpeaksToAFile) {
  KokoroTtsManager manager;
  EXPECT_FALSE(manager.isInitialized());
  // Only "bf_emma" is requested, yet "af_heart" must arrive too: the default voice joins the
  // requested set.
  manager.initialize(std::set<std::string>{"bf_emma"});
  EXPECT_TRUE(manager.isInitialized());
  for (const char* file :
       {"kokoro_21_5s.mlmodelc/model.mil", "kokoro_21_15s.mlmodelc/model.mil", "G2PEncoder.mlmodelc/model.mil",
        "MultilingualG2PDecoder.mlmodelc/model.mil", "g2p_vocab.json", "vocab_index.json", "us_lexicon_cache.json",
        "voices/af_heart.json", "voices/bf_emma.json"}) {
    EXPECT_TRUE(fs::exists(modelFolder() / file)) << file;
  }
  EXPECT_EQ(manager.ensuredVoices(), (std::set<std::string>{"af_heart", "bf_emma"}));
  EXPECT_EQ(manager.modelCache()->readyVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
  EXPECT_EQ(messages("KokoroTtsManager"),
            std::vector<std::string>{"KokoroTtsManager initialized with provided models"});

  // An existing file is replaced only by a complete one.
  const fs::path out = root_ / "out.wav";
  writeFile(out, "old");
  manager.synthesizeToFile("Hello, world. It costs $5.", out);
  const std::string wav = readFile(out);
  // 44 bytes is the length of the WAV header. The assertion also protects the unsigned subtraction
  // of 44 below from wrapping round.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  const auto result = manager.synthesizeDetailed("Hello, world. It costs $5.");
  // The in-memory audio includes the header as well, so its size must equal that of the whole
  // file.
  EXPECT_EQ(wav.size(), result.audio.size());
  ASSERT_EQ(result.chunks.size(), 1u);
  // Samples take two bytes each. A chunk of 10 tokens would give 6000 - 2400 = 3600 samples, hence
  // a file of 7244 bytes.
  EXPECT_EQ(static_cast<std::int64_t>(wav.size() - 44) / 2, result.chunks[0].tokenCount * 600 - 2400);
  EXPECT_EQ(messages("KokoroTtsManager").back(), "Saved synthesized audio to: out.wav");
  // The audio must not leave a partly written neighbour behind: no name beginning with ".out.wav"
  // may remain once the call returns.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".out.wav")) << entry.path();
  }
}

// The speech-synthesis cache is in the person's cache folder: every folder
// the package makes there is the owner's alone and no one else may change a
// file, whatever the umask; the audio spoken to a file is as the umask allows.
TEST_F(KokoroTtsManagerTest, TheCacheIsTheOwnersAloneAndTheAudioFileFollowsTheUmask) {
  using testsupport::permissionBits;
  KokoroTtsManager manager;
  {
    // A umask of 002 would leave a default folder at 0775 and a file at 0664. The modes checked
    // below can therefore only come from the code setting them itself.
    const testsupport::ScopedUmask umask(002);
    manager.initialize();
  }
  const fs::path cache = root_ / "cache" / "vocalith";
  EXPECT_EQ(permissionBits(cache), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (entry.is_directory()) {
      EXPECT_EQ(permissionBits(entry.path()), 0700u) << entry.path();
    } else {
      EXPECT_EQ(permissionBits(entry.path()) & 022, 0u) << entry.path();
    }
  }
  // Both results fit a file created with 0644: 0644 without 077 is 0600, and 0644 without 002
  // stays 0644.
  for (const auto& [mask, expected] : {std::pair<mode_t, mode_t>{077, 0600}, {002, 0644}}) {
    const testsupport::ScopedUmask umask(mask);
    // The mask is printed in decimal, so 077 gives "out-63.wav" and 002 gives "out-2.wav".
    const fs::path out = root_ / ("out-" + std::to_string(mask) + ".wav");
    manager.synthesizeToFile("Hello.", out);
    EXPECT_EQ(permissionBits(out), expected) << mask;
  }
}

TEST_F(KokoroTtsManagerTest, InitializeWithoutALexiconSaysWhyItsDownloadFailed) {
  // The models are handed over ready, which leaves the lexicon download as the failing step. Its
  // status must survive through both outer messages to the caller.
  hub_->addFault(hubFilePath("us_lexicon_cache.json"), testsupport::HubFault::withStatus(503));
  KokoroTtsManager manager;
  EXPECT_EQ(failure([&] { manager.initialize(fixtureModels()); }),
            "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json): Failed to download "
            "us_lexicon_cache.json: Unexpected response (status 503) while downloading us_lexicon_cache.json");
  EXPECT_FALSE(manager.isInitialized());
}

TEST_F(KokoroTtsManagerTest, AFailedFirstLoadDeletesTheFolderAndLoadsAgain) {
  // The fault hits the repository listing once, so the first load fails and the second gets
  // through. The leftover file shows whether the folder was really deleted in between.
  hub_->addFault("/api/models/Vocalithlabs/kokoro-82m-coreml/tree/main",
                 testsupport::HubFault::withStatus(404).times(1));
  writeFile(modelFolder() / "leftover.txt", "x");
  KokoroTtsManager manager;
  manager.initialize();
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_FALSE(fs::exists(modelFolder() / "leftover.txt"));
  const auto lines = messages("TtsModels");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting cache and re-downloading\u2026"), 1);
}

TEST_F(KokoroTtsManagerTest, PreloadingDefaultVoiceAndCleanup) {
  KokoroTtsManager manager("af_heart", 0, std::nullopt, mlrt::ComputeUnits::cpuOnly, nullptr,
                           TtsCustomLexicon::parse("zebra = z"));
  manager.preloadVoices(std::nullopt);
  EXPECT_EQ(manager.ensuredVoices(), std::set<std::string>{"af_heart"});
  // Neither the empty name nor the voice already ensured may cost another download, so the count
  // stays at one.
  manager.preloadVoices(std::set<std::string>{"", "af_heart"});
  EXPECT_EQ(voiceRequests("af_heart"), 1u);

  // Voice and speaker id change together or not at all: the missing voice throws, and the 5 given
  // with it is not taken over either.
  EXPECT_ANY_THROW(manager.setDefaultVoice("zz_missing", 5));
  EXPECT_EQ(manager.defaultVoice(), "af_heart");
  EXPECT_EQ(manager.defaultSpeakerId(), 0);
  manager.setDefaultVoice(" bf_emma ", 7);
  EXPECT_EQ(manager.defaultVoice(), "bf_emma");
  EXPECT_EQ(manager.defaultSpeakerId(), 7);

  manager.initialize(fixtureModels());
  // Cleanup drops the loaded state and the ensured voices but keeps the configuration, namely the
  // default voice and the custom lexicon. Synthesis afterwards fails until the manager is
  // initialized again.
  manager.cleanup();
  EXPECT_FALSE(manager.isInitialized());
  EXPECT_TRUE(manager.ensuredVoices().empty());
  EXPECT_EQ(manager.defaultVoice(), "bf_emma");
  EXPECT_TRUE(manager.customLexicon().has_value());
  EXPECT_EQ(failure([&] { manager.synthesize("hello"); }), "Kokoro model not initialized");
}

TEST_F(KokoroTtsManagerTest, UninitialisedFileOutputLeavesTheFileAndEmptyTextFailsFirst) {
  KokoroTtsManager manager;
  const fs::path out = root_ / "keep.wav";
  writeFile(out, "previous");
  EXPECT_EQ(failure([&] { manager.synthesizeToFile("hello", out); }), "Kokoro model not initialized");
  EXPECT_EQ(readFile(out), "previous");

  manager.initialize(fixtureModels(), std::set<std::string>{});
  // Clears what initialization requested, so the counts below belong to the synthesis calls alone.
  hub_->clearRequests();
  EXPECT_EQ(failure([&] { manager.synthesize(" \n ", std::string("bf_emma")); }),
            "Processing failed: Input text is empty");
  // The text is checked before the voice is fetched, so blank input costs no request.
  EXPECT_EQ(voiceRequests("bf_emma"), 0u);
  // A voice the hub lacks fails the synthesis and is tried again next time.
  EXPECT_ANY_THROW(manager.synthesize("hello", std::string("zz_missing")));
  EXPECT_ANY_THROW(manager.synthesize("hello", std::string("zz_missing")));
  // One request per attempt: the failure is not remembered, and a voice added to the hub later can
  // still be found.
  EXPECT_EQ(voiceRequests("zz_missing"), 2u);
  // A destination that cannot be written keeps nothing beside it.
  EXPECT_ANY_THROW(manager.synthesizeToFile("hello", root_ / "missing" / "out.wav"));
}

}  // namespace
}  // namespace vocalith
