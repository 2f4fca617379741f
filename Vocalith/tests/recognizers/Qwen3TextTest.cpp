// The Qwen3 recognizer's fixed tables: languages and their prompt hints, the
// prompt itself, the rotary positions, and the byte-level text of generated
// ids (checked against a Python bytes_to_unicode reference).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "RecognizerFixtures.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "vocalith/recognizers/Qwen3AsrConfig.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"
#include "vocalith/recognizers/Qwen3RoPE.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace rf = vocalith::recognizerfixture;
using Language = Qwen3AsrConfig::Language;

namespace {

// Copies the hint into a vector so that it can be compared with the expected ids and printed on a
// mismatch.
std::vector<std::int32_t> hint(Language language) {
  const auto h = Qwen3AsrConfig::languageHint(language);
  return {h.begin(), h.end()};
}

TEST(Qwen3TextTest, LanguagesByCodeAndName) {
  struct Case {
    std::string text;
    std::optional<Language> parsed;
  };
  // Codes and English names match in any case, but only as a whole: "zh-CN" is not cut down to its
  // first part, and "tl" is not taken as another code for Filipino.
  const std::vector<Case> cases = {
      {"en", Language::english},
      {"EN", Language::english},
      {"English", Language::english},
      {"ENGLISH", Language::english},
      {"yue", Language::cantonese},
      {"Cantonese", Language::cantonese},
      {"Filipino", Language::filipino},
      {"fil", Language::filipino},
      {"tl", std::nullopt},
      {"zh-CN", std::nullopt},
      {"auto", std::nullopt},
      {"Klingon", std::nullopt},
      {"", std::nullopt},
      {"FR", Language::french},
      {"fr", Language::french},
      {"French", Language::french},
  };
  for (const Case& c : cases) EXPECT_EQ(Qwen3AsrConfig::languageFrom(c.text), c.parsed) << c.text;
  // The raw-value constructor is exact.
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("en"), Language::english);
  // Unlike languageFrom, this lookup does not fold case, so it suits stored values and not typed
  // ones.
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("EN"), std::nullopt);
}

TEST(Qwen3TextTest, EveryLanguageHasOneCodeOneNameAndAHint) {
  // The two hints share their first five ids and their last two. Between them English has one id
  // and Macedonian two, hence lengths of 8 and 9.
  EXPECT_EQ(hint(Language::macedonian),
            (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
  EXPECT_EQ(hint(Language::english), (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
  EXPECT_EQ(hint(Language::cantonese).size(), 9u);
  // Sets drop duplicates, so 30 entries in each after the loop mean that no two of the languages
  // counted share a code or a name.
  std::set<std::string_view> codes, names;
  for (const Language language : Qwen3AsrConfig::allLanguages()) {
    codes.insert(Qwen3AsrConfig::rawValue(language));
    names.insert(Qwen3AsrConfig::englishName(language));
    const auto h = hint(language);
    EXPECT_EQ(h.size(), language == Language::cantonese || language == Language::macedonian ? 9u : 8u);
    // Each English name must parse back to its own language, which ties the two lookups together.
    EXPECT_EQ(Qwen3AsrConfig::languageFrom(Qwen3AsrConfig::englishName(language)), language);
  }
  EXPECT_EQ(codes.size(), 30u);
  EXPECT_EQ(names.size(), 30u);
  // The first and last entries pin the order of the list, which the sets above cannot see.
  EXPECT_EQ(Qwen3AsrConfig::allLanguages().front(), Language::chinese);
  EXPECT_EQ(Qwen3AsrConfig::allLanguages().back(), Language::romanian);
}

TEST(Qwen3TextTest, PromptAroundTheAudioFeatures) {
  // One audio feature with no language gives 16 ids, so 15 of them are fixed.
  EXPECT_EQ(Qwen3AsrManager::buildPrompt(1, std::nullopt),
            (std::vector<std::int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151676, 151670, 151645,
                                       198, 151644, 77091, 198}));
  const auto withHint = Qwen3AsrManager::buildPrompt(13, Language::english);
  // 13 features, 15 fixed ids and 8 of the hint make 36.
  EXPECT_EQ(withHint.size(), 36u);
  // The hint goes in right after the first three ids and fills indexes 3 to 10; the rest of the
  // prompt moves back behind it.
  EXPECT_EQ(std::vector<std::int32_t>(withHint.begin() + 3, withHint.begin() + 11), hint(Language::english));
  // The Macedonian hint is one id longer: 15 + 9 = 24.
  EXPECT_EQ(Qwen3AsrManager::buildPrompt(5, Language::macedonian).size(), 5u + 24u);
  // Features: 13 per second, ⌈n / 8⌉ of a last part.
  struct Case {
    std::int64_t frames, features;
  };
  // 108 frames are one whole second and 8 left over, so 13 + 1 = 14; one frame more starts another
  // eighth and gives 15. Dividing the total by 8 would be wrong: 3000 frames would give 375, not
  // 390.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{100, 13}, Case{3000, 390}, Case{3800, 494}, Case{4000, 520},
                       Case{108, 14}, Case{109, 15}}) {
    EXPECT_EQ(Qwen3AsrManager::audioFeatureCount(c.frames), c.features) << c.frames;
  }
}

TEST(Qwen3TextTest, RotaryTables) {
  const Qwen3RoPE rope;
  ASSERT_EQ(rope.invFreq.size(), 64u);
  EXPECT_EQ(rope.invFreq[0], 1.0f);
  // Entry k is 1 / 1e6^(2k / 128), so the last one, k = 63, has the exponent 126 / 128.
  EXPECT_NEAR(rope.invFreq[63], 1.0 / std::pow(1e6, 126.0 / 128.0), 1e-9);
  const auto [cos, sin] = rope.row(7);
  // A row is 128 wide and holds its 64 angles twice. The exact comparison needs the same float
  // arithmetic as the table; a product in double could differ in the last bit.
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(cos[k], cos[k + 64]);
    EXPECT_EQ(sin[k], sin[k + 64]);
    EXPECT_EQ(cos[k], std::cos(rope.invFreq[k] * 7.0f));
  }
  // Beyond the 512 cached positions the same formula is computed.
  const auto [cosFar, sinFar] = rope.tables(510, 4);
  EXPECT_EQ(cosFar.size(), 4u * 128u);
  // Rows are positions 510 to 513, so the request crosses the end of the cache. Row 3 is position
  // 513, and its column 0 has frequency 1, which leaves cos(513).
  EXPECT_EQ(cosFar[3 * 128], std::cos(513.0f));
  // Row 1 is position 511, the last cached one, and must equal the stored table.
  EXPECT_EQ(sinFar[1 * 128 + 5], rope.sinTable[511 * 128 + 5]);
}

TEST(Qwen3TextTest, GeneratedIdsToText) {
  // Byte-level pieces spell raw bytes as printable symbols, and one piece may hold only part of a
  // UTF-8 character. The bytes of all ids must therefore be joined before they are decoded;
  // decoding 5 and 6 one by one would lose the é.
  AsrVocabulary vocabulary = {
      {1, "a"},
      {2, "b"},
      {3, rf::byteLevelPiece(" hello")},
      {4, rf::byteLevelPiece(" world")},
      {5, rf::byteLevelPiece("\xC3")},  // the first byte of é
      {6, rf::byteLevelPiece("\xA9")},  // its second byte
      {7, rf::byteLevelPiece("\n")},
      {8, "\u00ff"},  // ÿ stands for byte 255
      {9, "\u4e2d"},  // not a byte-level symbol: skipped
      {10, rf::byteLevelPiece("\xE4\xB8")},
  };
  struct Case {
    std::string label;
    std::vector<std::int64_t> ids;
    std::string text;
  };
  // The space that opens " hello" is trimmed at the start of the text but kept inside it. In {3,
  // 5, 4} the byte C3 needs a continuation byte and meets a space, so C3 alone is replaced and the
  // space stays.
  const std::vector<Case> cases = {
      {"after the first transcript mark only", {1, 2, 151704, 3, 4}, "hello world"},
      {"no mark: every id", {1, 2, 3}, "ab hello"},
      {"a second mark is an id without a piece", {151704, 1, 151704, 2}, "ab"},
      {"a character split over two ids", {3, 5, 6}, "hello\u00e9"},
      {"line breaks trimmed at the ends", {7, 3, 7}, "hello"},
      {"ids without a piece are skipped", {42, 1, 99}, "a"},
      {"other characters are skipped", {1, 9, 2}, "ab"},
      // Bytes that are not UTF-8: each ill-formed sequence becomes U+FFFD,
      // and the spaces and other text survive.
      {"a lone lead byte", {3, 5, 4}, "hello\uFFFD world"},
      {"a byte that never leads", {8, 1}, "\uFFFDa"},
      {"a truncated three-byte sequence is one replacement", {1, 10, 2}, "a\uFFFDb"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Qwen3AsrManager::detokenize(c.ids, vocabulary), c.text) << c.label;
}

TEST(Qwen3TextTest, ByteTableMatchesTheReference) {
  const PythonPeer python = findPython({"json"});
  if (!python.program) GTEST_SKIP() << python.missing;
  // The byte-to-symbol mapping of byte-level BPE as published.
  const std::string script = R"(
import json
bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + list(range(ord("\u00ae"), ord("\u00ff") + 1))
cs = bs[:]
n = 0
for b in range(256):
    if b not in bs:
        bs.append(b)
        cs.append(256 + n)
        n += 1
print(json.dumps({str(b): c for b, c in zip(bs, cs)}))
)";
  // In the script 188 bytes stand for themselves and the other 68 take the code points from 256
  // on, in byte order: byte 0 gives 256 and the space, byte 32, gives 288. JSON keys are strings,
  // hence the to_string in the lookup.
  const auto reference = nlohmann::json::parse(runProgram({python.program->string(), "-c", script}));
  ASSERT_EQ(reference.size(), 256u);
  const auto& table = Qwen3AsrManager::byteSymbols();
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(static_cast<std::int64_t>(table[static_cast<std::size_t>(b)]),
              reference.at(std::to_string(b)).get<std::int64_t>())
        << "byte " << b;
  }
  // Every symbol decodes back to its byte.
  AsrVocabulary vocabulary;
  std::string all;
  // Each byte is spelled on its own, so those above 127 get their own symbol instead of being read
  // as parts of UTF-8 characters.
  for (int b = 1; b < 256; ++b) all += rf::byteLevelPiece(std::string(1, static_cast<char>(b)));
  vocabulary[1] = all;
  std::string expected;
  for (int b = 1; b < 128; ++b) expected += static_cast<char>(b);
  const std::string text = Qwen3AsrManager::detokenize({1}, vocabulary);
  // The ASCII part comes back whole (after trimming); every byte past 127 is ill-formed alone here.
  EXPECT_NE(text.find(expected.substr(33, 94)), std::string::npos);
}

}  // namespace
