// The multilingual grapheme-to-phoneme model: languages of voice ids, loading
// from the Kokoro model folder, the "CI" rule, and greedy byte decoding on the
// fixture's echo pair and scripted decoders.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "KokoroFixture.hpp"
#include "mlrt/ModelError.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using Language = MultilingualG2PLanguage;
using Phonemes = std::optional<std::vector<std::string>>;

// The whole id need not be well formed: "zf" without an underscore already gives a language. Both
// letters count, since "ax_voice" shares its first letter with "af_heart" and still has none, and
// capitals are not folded.
TEST(MultilingualG2PLanguageTest, LanguageOfAVoiceIdIsItsTwoLetterPrefix) {
  const struct {
    const char* voice;
    std::optional<Language> expected;
  } cases[] = {
      {"af_heart", Language::americanEnglish},
      {"am_adam", Language::americanEnglish},
      {"bf_emma", Language::britishEnglish},
      {"bm_lewis", Language::britishEnglish},
      {"em_alex", Language::spanish},
      {"ff_siwis", Language::french},
      {"hm_psi", Language::hindi},
      {"if_sara", Language::italian},
      {"jm_kumo", Language::japanese},
      {"pm_santa", Language::brazilianPortuguese},
      {"zf", Language::mandarinChinese},
      {"AF_HEART", std::nullopt},
      {"xx_voice", std::nullopt},
      {"ax_voice", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      // The second character is "f" with an accent, not "f".
      {"af\u0301_heart", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Language::fromVoice(c.voice), c.expected) << c.voice;
  // Every voice of the model has a language.
  for (const std::string_view voice : TtsConstants::availableVoices) {
    // A voice added to the constants with a prefix that has no language fails here, with its id in
    // the message.
    EXPECT_TRUE(Language::fromVoice(voice).has_value()) << voice;
  }
}

TEST(MultilingualG2PLanguageTest, RawValuesAndInputPrefix) {
  std::vector<std::string> raw;
  for (const Language language : Language::allCases()) {
    raw.emplace_back(language.rawValue());
    // The raw value must lead back to the same language, so two languages cannot share one.
    EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
  }
  // Comparing whole vectors fixes the order of allCases() as well as the spelling of each value.
  EXPECT_EQ(raw, (std::vector<std::string>{"eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn"}));
  // Lookup is exact: neither case nor a trailing space is forgiven.
  EXPECT_EQ(Language::fromRawValue("FRA"), std::nullopt);
  EXPECT_EQ(Language::fromRawValue("fra "), std::nullopt);
  EXPECT_EQ(Language::french.inputPrefix(), "<fra>: ");
  // The prefix "<fra>: " takes 7 bytes with its final space, and "bonjour" takes another 7, hence
  // 14.
  EXPECT_EQ((Language::french.inputPrefix() + "bonjour").size(), 14u);
}

// Only the load failure carries a detail. description() puts the fixed sentence in front of it,
// while message(), used further down, gives the detail alone.
TEST(MultilingualG2PErrorTest, Descriptions) {
  EXPECT_EQ(MultilingualG2PError::modelLoadFailed("x").description(),
            "Failed to load multilingual G2P CoreML model: x");
  EXPECT_EQ(MultilingualG2PError::encoderPredictionFailed().description(),
            "Multilingual G2P encoder prediction failed.");
  EXPECT_EQ(MultilingualG2PError::decoderPredictionFailed().description(),
            "Multilingual G2P decoder prediction failed.");
}

class MultilingualG2PModelTest : public KokoroTest {
 protected:
  // A bundle is a directory, which is why the tests clear it with remove_all and not remove.
  fs::path decoderBundle() const { return modelFolder() / "MultilingualG2PDecoder.mlmodelc"; }
  // The fixture's encoder with a scripted decoder in place of the echo one.
  void installScript(const std::vector<std::int32_t>& script) {
    // The pair is written first to get a working encoder. The echo decoder is then removed
    // completely, so none of its files can remain beside those of the scripted one.
    kokorofixture::writeMultilingualPair(modelFolder());
    fs::remove_all(decoderBundle());
    kokorofixture::writeScriptedMultilingualDecoder(decoderBundle(), script);
  }
  // Token ids are byte values shifted by the offset. Taking an unsigned char matters for bytes
  // above 127: 0xC3 arrives as 195, where a signed char would make it negative and give a wrong
  // id.
  static std::int32_t byte(unsigned char b) { return b + MultilingualG2PModel::byteOffset; }
};

TEST_F(MultilingualG2PModelTest, EchoPairSpellsTheWordOneCharacterEach) {
  kokorofixture::writeMultilingualPair(modelFolder());
  MultilingualG2PModel model;
  // The output holds only the letters of the word, so the language prefix put before the input
  // must not come back as phonemes.
  EXPECT_EQ(model.phonemize("bonjour", Language::french), (Phonemes{{"b", "o", "n", "j", "o", "u", "r"}}));
  // A decomposed accent stays with its letter; the prefix of another language changes nothing.
  EXPECT_EQ(model.phonemize("c\u0327a", Language::brazilianPortuguese), (Phonemes{{"c\u0327", "a"}}));
  // Upper case passes through unchanged; the word is not lowercased on its way to the encoder.
  EXPECT_EQ(model.phonemize("Ab", Language::mandarinChinese), (Phonemes{{"A", "b"}}));
  // An empty word gives no result at all, which differs from a result with an empty list.
  EXPECT_EQ(model.phonemize("", Language::spanish), std::nullopt);
  // One message after four calls shows that the first call loads the pair and the later ones reuse
  // it.
  EXPECT_EQ(messages("MultilingualG2PModel"),
            std::vector<std::string>{"Loaded multilingual G2P CoreML models from " + modelFolder().string()});
}

TEST_F(MultilingualG2PModelTest, MissingBundleFailsOutsideCIAndGivesNoneInCI) {
  // Construction succeeds although the folder has no bundles, because loading waits for the first
  // phonemize() or loadModels().
  MultilingualG2PModel model;
  const std::string expected =
      "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not "
      "found at " +
      (modelFolder() / "MultilingualG2PEncoder.mlmodelc").string();
  // A plain try block lets the kind and the full text be checked on the same error. Both bundles
  // are missing here, and the encoder is the one named, so it is looked for first.
  try {
    model.phonemize("bonjour", Language::french);
    FAIL() << "no error";
  } catch (const MultilingualG2PError& e) {
    EXPECT_EQ(e.kind(), MultilingualG2PErrorKind::modelLoadFailed);
    EXPECT_EQ(e.description(), expected);
  }
  // Only the decoder missing names the decoder.
  kokorofixture::writeMultilingualPair(modelFolder());
  fs::remove_all(decoderBundle());
  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // error and a call that throws nothing also fails the test.
  EXPECT_THROW(
      {
        try {
          model.loadModels();
        } catch (const MultilingualG2PError& e) {
          EXPECT_EQ(e.message(), "MultilingualG2PDecoder.mlmodelc not found at " + decoderBundle().string());
          throw;
        }
      },
      MultilingualG2PError);

  // An empty value counts as CI just as "true" does: what matters is that the variable is set.
  for (const char* value : {"", "true"}) {
    setCI(value);
    // Without the reset, the second round would also find the message of the first and the
    // one-entry comparison would fail.
    log_->reset();
    EXPECT_EQ(model.phonemize("bonjour", Language::french), std::nullopt) << "CI=" << value;
    EXPECT_EQ(messages("MultilingualG2PModel"),
              std::vector<std::string>{"Multilingual G2P unavailable in CI, returning nil for word: bonjour"});
  }
}

TEST_F(MultilingualG2PModelTest, ScriptedDecodersFollowTheDecodingRules) {
  // The collected bytes are decoded as one UTF-8 text, so a single bad byte loses the whole word:
  // 'a' followed by a lone 0xC3 gives nothing, not "a". The pair 0xC3 0xA0 is one character,
  // U+00E0. The pair 0xC2 0xA0 is a no-break space and is removed like a space or tab.
  const struct {
    const char* what;
    std::vector<std::int32_t> script;
    // Two empty outcomes are kept apart: nullopt when there are no bytes or they are not valid
    // UTF-8, and an empty list when valid text held nothing but blanks.
    Phonemes expected;
  } cases[] = {
      {"end of sequence first", {MultilingualG2PModel::eosTokenId}, std::nullopt},
      {"ids 0 and 2 leave no trace", {0, 2, byte('h'), 2, byte('i'), 1}, Phonemes{{"h", "i"}}},
      {"only ids without a byte", {0, 2, 1}, std::nullopt},
      {"cut inside a two-byte character", {byte('a'), byte(0xC3), 1}, std::nullopt},
      {"invalid byte in the middle", {byte(0xC3), byte('a'), 1}, std::nullopt},
      {"two-byte character", {byte(0xC3), byte(0xA0), 1}, Phonemes{{"\u00E0"}}},
      {"spaces and tabs removed, a line feed stays",
       {byte('a'), byte(' '), byte('\t'), byte('b'), byte('\n'), byte(0xC2), byte(0xA0), byte('c'), 1},
       Phonemes{{"a", "b", "\n", "c"}}},
      {"only blanks", {byte(' '), byte('\t'), 1}, Phonemes{std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(modelFolder());
    installScript(c.script);
    // Each case needs a new model, since one that has loaded keeps its decoder and would go on
    // playing the previous script.
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("word", Language::italian), c.expected) << c.what;
  }
}

TEST_F(MultilingualG2PModelTest, DecodingStopsAfter128Ids) {
  // The script has no end id, so only the limit on the number of ids can stop the decoding.
  // Reaching it is not an error: what was collected so far is returned.
  installScript({byte('a')});
  MultilingualG2PModel model;
  const Phonemes result = model.phonemize("word", Language::japanese);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::vector<std::string>(128, "a"));
}

TEST_F(MultilingualG2PModelTest, OutputsThatBreakTheContractFailTheDecoder) {
  // A fresh model per call makes sure the decoder just written is the one loaded. ADD_FAILURE
  // records a missing error without leaving the lambda.
  const auto expectDecoderFailure = [&](const char* what) {
    MultilingualG2PModel model;
    try {
      model.phonemize("word", Language::hindi);
      ADD_FAILURE() << what << ": no error";
    } catch (const MultilingualG2PError& e) {
      EXPECT_EQ(e.kind(), MultilingualG2PErrorKind::decoderPredictionFailed) << what;
    }
  };
  // Logits of one position while two are fed: the last position is not there to read.
  kokorofixture::writeMultilingualPair(modelFolder());
  fs::remove_all(decoderBundle());
  // The decoder offers the id of 'a' and not the end id, because an end id would finish the word
  // before two ids are fed.
  kokorofixture::writeShortLogitsMultilingualDecoder(decoderBundle(), byte('a'));
  expectDecoderFailure("short logits");
  fs::remove_all(decoderBundle());
  // The output is looked up by name, so a decoder that calls it "scores" loads but fails when it
  // is used.
  kokorofixture::writeMisnamedMultilingualDecoder(decoderBundle(), "scores");
  expectDecoderFailure("no logits output");

  // An encoder without "last_hidden_state" (the English one) fails the encoder.
  fs::remove_all(modelFolder());
  // Writing the pair again restores a working decoder, so the failure below can come only from the
  // encoder.
  kokorofixture::writeMultilingualPair(modelFolder());
  kokorofixture::writeEnglishPair(root_ / "english");
  // The old bundle has to go first: a recursive copy without an overwrite option reports an error
  // on files that already exist.
  fs::remove_all(modelFolder() / "MultilingualG2PEncoder.mlmodelc");
  fs::copy(root_ / "english" / "G2PEncoder.mlmodelc", modelFolder() / "MultilingualG2PEncoder.mlmodelc",
           fs::copy_options::recursive);
  MultilingualG2PModel model;
  EXPECT_THROW(
      {
        try {
          model.phonemize("word", Language::hindi);
        } catch (const MultilingualG2PError& e) {
          // The bundle itself loads, so the missing output shows up as a failed prediction and not
          // as modelLoadFailed.
          EXPECT_EQ(e.kind(), MultilingualG2PErrorKind::encoderPredictionFailed);
          throw;
        }
      },
      MultilingualG2PError);
}

TEST_F(MultilingualG2PModelTest, AfterAFailedDecoderLoadBothModelsLoadAgain) {
  kokorofixture::writeMultilingualPair(modelFolder());
  // The bundle directory stays in place, so the check for a missing bundle passes and the error
  // comes from the runtime. That is why the next line expects mlrt::ModelError and not
  // MultilingualG2PError.
  fs::remove_all(decoderBundle() / "model.mil");  // a bundle the runtime cannot load
  MultilingualG2PModel model;
  EXPECT_THROW(model.loadModels(), mlrt::ModelError);
  EXPECT_NE(model.encoder(), nullptr);  // kept, but the pair is incomplete
  EXPECT_EQ(model.decoder(), nullptr);

  // The next call reads the encoder bundle again: one that lacks the output now fails the encoder.
  kokorofixture::writeMultilingualPair(modelFolder());
  // The swapped encoder makes the reload visible. Had the encoder kept from the failed attempt
  // been used again, the echo pair would have spelled the word without an error.
  fs::remove_all(modelFolder() / "MultilingualG2PEncoder.mlmodelc");
  kokorofixture::writeEnglishPair(root_ / "english");
  fs::copy(root_ / "english" / "G2PEncoder.mlmodelc", modelFolder() / "MultilingualG2PEncoder.mlmodelc",
           fs::copy_options::recursive);
  EXPECT_THROW(model.phonemize("word", Language::french), MultilingualG2PError);
  // The decoder is now present, so the load went through and the error above came from running the
  // encoder.
  ASSERT_NE(model.decoder(), nullptr);
  // Loaded models stay for good: replacing the bundles changes nothing now.
  fs::remove_all(modelFolder());
  EXPECT_THROW(model.phonemize("word", Language::french), MultilingualG2PError);
}

TEST_F(MultilingualG2PModelTest, CallersFromSeveralThreadsEachGetTheirOwnWord) {
  kokorofixture::writeMultilingualPair(modelFolder());
  MultilingualG2PModel model;
  const std::vector<std::string> words = {"un", "deux", "trois", "quatre"};
  // The vector gets its full size before the threads start, so each thread writes only its own
  // element and nothing is reallocated under them.
  std::vector<Phonemes> results(words.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < words.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // No load is done beforehand, so the first calls may meet in it. Later rounds overwrite the
      // result, and the last one is checked.
      for (int round = 0; round < 5; ++round) results[t] = model.phonemize(words[t], Language::french);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < words.size(); ++t) {
    ASSERT_TRUE(results[t]) << words[t];
    std::string joined;
    // The echo pair gives one entry per character, so joining them must rebuild the word; letters
    // from another thread's word would show up here.
    for (const std::string& p : *results[t]) joined += p;
    EXPECT_EQ(joined, words[t]);
  }
  // One load for all of them.
  EXPECT_EQ(messages("MultilingualG2PModel").size(), 1u);
}

}  // namespace
}  // namespace vocalith
