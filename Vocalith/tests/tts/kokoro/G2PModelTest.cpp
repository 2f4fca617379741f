// The English grapheme-to-phoneme model: its token table, loading, the "CI"
// rule, and greedy decoding on the fixture pair and scripted decoders.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "KokoroFixture.hpp"
#include "support/HostileFiles.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using Error = G2PModel::G2PModelError;
using ErrorKind = G2PModel::G2PModelErrorKind;
using Phonemes = std::optional<std::vector<std::string>>;

TEST(G2PModelErrorTest, Descriptions) {
  EXPECT_EQ(Error::vocabLoadFailed("x").description(), "Failed to load G2P g2p_vocab.json: x");
  EXPECT_EQ(Error::modelLoadFailed("x").description(), "Failed to load G2P CoreML model: x");
  EXPECT_EQ(Error::encoderPredictionFailed().description(), "G2P encoder prediction failed.");
  EXPECT_EQ(Error::decoderPredictionFailed().description(), "G2P decoder prediction failed.");
}

class G2PModelTest : public KokoroTest {
 protected:
  fs::path tableFile() const { return modelFolder() / "g2p_vocab.json"; }
  fs::path decoderBundle() const { return modelFolder() / "G2PDecoder.mlmodelc"; }
  void installScript(const std::vector<std::int32_t>& script) {
    kokorofixture::writeEnglishPair(modelFolder());
    fs::remove_all(decoderBundle());
    kokorofixture::writeScriptedEnglishDecoder(decoderBundle(), script);
  }
  // The error kind and description loadModels() fails with.
  std::pair<ErrorKind, std::string> loadFailure(G2PModel& model) {
    try {
      model.loadModels();
    } catch (const Error& e) {
      return {e.kind(), e.description()};
    }
    ADD_FAILURE() << "no error";
    return {};
  }
};

TEST_F(G2PModelTest, FixturePairReadsEachLettersPhonemeFromTheTable) {
  kokorofixture::writeEnglishPair(modelFolder());
  G2PModel model;
  EXPECT_EQ(model.phonemize("cat"), (Phonemes{{"k", "\u00E6", "t"}}));
  // A character the table lacks is encoded as the unknown id, which yields nothing.
  EXPECT_EQ(model.phonemize("c\u00E9t"), (Phonemes{{"k", "t"}}));
  // An entry may hold several characters.
  EXPECT_EQ(model.phonemize("ax"), (Phonemes{{"\u00E6", "ks"}}));
  // The empty word is begin and end of sequence only; so is a word of unknown characters.
  EXPECT_EQ(model.phonemize(""), std::nullopt);
  EXPECT_EQ(model.phonemize("???"), std::nullopt);
  // No case folding: capitals are not in the table.
  EXPECT_EQ(model.phonemize("Cat"), (Phonemes{{"\u00E6", "t"}}));
  EXPECT_EQ(messages("G2PModel"),
            (std::vector<std::string>{"Loaded G2P vocab (26 graphemes, 26 phonemes)", "Loaded G2P CoreML models"}));
}

TEST_F(G2PModelTest, TokenTableRules) {
  kokorofixture::writeEnglishPair(modelFolder());
  const nlohmann::json table = {
      {"grapheme_to_id", {{"a", 4}, {"b", 5}, {"ab", 6}, {"", 7}, {"e\u0301", 8}, {"z", 5000000000}}},
      {"id_to_phoneme", {{"4", "\u00E6"}, {"5", "b"}, {"x", "q"}, {"+8", "e"}, {"99999999999", "w"}}},
      {"bos_token_id", 1},
      {"eos_token_id", 2.5},
      {"unk_token_id", 30},
      {"other", "ignored"},
  };
  writeFile(tableFile(), table.dump());
  G2PModel model;
  model.loadModels();
  // "ab" and "" are not one character; 5000000000 cannot reach the model.
  const auto graphemes = model.graphemeToId();
  ASSERT_TRUE(graphemes);
  EXPECT_EQ(*graphemes, (G2PModel::GraphemeMap{{"a", 4}, {"b", 5}, {"\u00E9", 8}}));
  EXPECT_EQ(*model.idToPhoneme(), (G2PModel::PhonemeMap{{4, "\u00E6"}, {5, "b"}, {8, "e"}}));
  EXPECT_EQ(model.bosTokenId(), 1);
  EXPECT_EQ(model.eosTokenId(), 2);  // 2.5 is not an integer
  EXPECT_EQ(model.unkTokenId(), 30);
  EXPECT_EQ(messages("G2PModel").front(), "Loaded G2P vocab (3 graphemes, 3 phonemes)");
  // The decomposed and the composed accent are one character to the table.
  EXPECT_EQ(model.phonemize("e\u0301ab"), (Phonemes{{"e", "\u00E6", "b"}}));
}

TEST_F(G2PModelTest, TableFailures) {
  G2PModel model;
  EXPECT_EQ(loadFailure(model),
            std::make_pair(ErrorKind::vocabLoadFailed,
                           "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + tableFile().string()));
  // A table of another shape names the file and what is wrong with it.
  const struct {
    const char* table;
    const char* reason;
  } shapes[] = {
      {R"([1, 2])", "the document is not an object"},
      {R"({"id_to_phoneme": {}})", R"("grapheme_to_id" is missing)"},
      {R"({"grapheme_to_id": {}})", R"("id_to_phoneme" is missing)"},
      {R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
       R"("grapheme_to_id" maps "a" to string, not an integer)"},
      {R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})",
       R"("grapheme_to_id" maps "a" to number, not an integer)"},
      {R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})", R"("id_to_phoneme" maps "4" to number, not a string)"},
      {R"({"grapheme_to_id": [], "id_to_phoneme": {}})", R"("grapheme_to_id" is not an object)"},
  };
  for (const auto& c : shapes) {
    writeFile(tableFile(), c.table);
    EXPECT_EQ(loadFailure(model),
              std::make_pair(ErrorKind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: invalid JSON structure: " +
                                                             tableFile().string() + ": " + c.reason))
        << c.table;
  }
  writeFile(tableFile(), "{not json");
  EXPECT_THROW(model.loadModels(), nlohmann::json::parse_error);
  // Not a regular file, or over the limit: refused at once, naming the file.
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    testsupport::placeHostileFile(tableFile(), kind, G2PModel::maxTableBytes);
    const std::string reason =
        kind == testsupport::HostileFile::oversized ? "larger than 16 MiB, the most it may hold" : "not a regular file";
    EXPECT_EQ(loadFailure(model),
              std::make_pair(ErrorKind::vocabLoadFailed,
                             "Failed to load G2P g2p_vocab.json: g2p_vocab.json cannot be read at " +
                                 tableFile().string() + ": " + reason))
        << kindName;
  }
}

TEST_F(G2PModelTest, MissingDecoderFailsAndTheNextCallReadsTheTableAgain) {
  kokorofixture::writeEnglishPair(modelFolder());
  fs::remove_all(decoderBundle());
  G2PModel model;
  EXPECT_EQ(loadFailure(model), std::make_pair(ErrorKind::modelLoadFailed,
                                               "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                                   decoderBundle().string()));
  // The table stays; both bundles are looked for before either is loaded.
  EXPECT_TRUE(model.graphemeToId().has_value());
  EXPECT_EQ(model.encoder(), nullptr);
  kokorofixture::writeEnglishPair(modelFolder());
  EXPECT_EQ(model.phonemize("hi"), (Phonemes{{"h", "\u026A"}}));
  EXPECT_EQ(messages("G2PModel"),
            (std::vector<std::string>{"Loaded G2P vocab (26 graphemes, 26 phonemes)",
                                      "Loaded G2P vocab (26 graphemes, 26 phonemes)", "Loaded G2P CoreML models"}));
}

TEST_F(G2PModelTest, NoFilesInCIGiveNoneWithAWarning) {
  setCI("");
  G2PModel model;
  EXPECT_EQ(model.phonemize("cat"), std::nullopt);
  EXPECT_EQ(messages("G2PModel"), std::vector<std::string>{"G2P unavailable in CI, returning nil for word: cat"});
}

TEST_F(G2PModelTest, ScriptedDecodersFollowTheDecodingRules) {
  constexpr std::int32_t a = 4, b = 5;  // "æ" and "b" in the fixture table
  const struct {
    const char* what;
    std::vector<std::int32_t> script;
    Phonemes expected;
  } cases[] = {
      {"end of sequence first", {2}, std::nullopt},
      {"special and unmapped ids vanish", {0, a, 1, 3, 50, b, 2}, Phonemes{{"\u00E6", "b"}}},
      {"only special ids", {0, 1, 3, 2}, std::nullopt},
      {"stopped after 64 ids", {a}, Phonemes{std::vector<std::string>(64, "\u00E6")}},
  };
  for (const auto& c : cases) {
    fs::remove_all(modelFolder());
    installScript(c.script);
    G2PModel model;
    EXPECT_EQ(model.phonemize("word"), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vocalith
