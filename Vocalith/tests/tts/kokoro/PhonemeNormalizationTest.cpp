// Phoneme normalisation and the small text operations beside it.
#include "vocalith/tts/kokoro/PhonemeNormalization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

using namespace vocalith;
using Tokens = std::vector<std::string>;
using PhonemeSet = std::unordered_set<std::string>;

TEST(TextUtilitiesTest, ScalarsWhiteSpaceAndMarks) {
  // The split is by code point, so the tie bar U+0361 becomes an entry of its own instead of
  // staying with the "t" before it.
  EXPECT_EQ(unicodeScalarStrings("t\u0361\u0283"), (Tokens{"t", "\u0361", "\u0283"}));
  EXPECT_EQ(unicodeScalarStrings("a b"), (Tokens{"a", " ", "b"}));
  EXPECT_TRUE(unicodeScalarStrings("").empty());

  // Runs of white space, also at either end, produce no empty entries.
  EXPECT_EQ(splitOnWhitespace(" a \t b\n"), (Tokens{"a", "b"}));
  // Unicode white space separates too: U+3000 is the ideographic space and U+2028 the line
  // separator.
  EXPECT_EQ(splitOnWhitespace("x\u3000y\u2028z"), (Tokens{"x", "y", "z"}));
  EXPECT_TRUE(splitOnWhitespace(" \t\r\n").empty());

  // A combining accent alone does not count, one base letter beside it is enough, and empty text
  // has nothing to count.
  EXPECT_FALSE(containsNonMarkScalar("\u0301"));
  EXPECT_TRUE(containsNonMarkScalar("e\u0301"));
  EXPECT_FALSE(containsNonMarkScalar(""));
}

TEST(TextUtilitiesTest, EmojiCharacters) {
  // Digits, "#" and "*" are included because Unicode gives them the Emoji property. A thumb with a
  // skin tone and a heart with a variation selector are two code points each but are judged as one
  // character.
  for (const char* yes :
       {"\U0001F600", "\U0001F44D\U0001F3FD", "#", "*", "7", "\u00A9", "\u00AE", "\u2122", "\u2764\uFE0F"}) {
    EXPECT_TRUE(isEmojiCharacter(yes)) << yes;
  }
  for (const char* no : {"", "a", "-", " ", "\u00E9"}) EXPECT_FALSE(isEmojiCharacter(no)) << no;
}

TEST(PhonemeNormalizationTest, TableHasThirtyTwoPairs) {
  const auto& table = ipaPhonemeMap();
  // The exact count catches an entry added or lost by accident, which the few lookups below would
  // miss.
  EXPECT_EQ(table.size(), 32u);
  EXPECT_EQ(table.at("t\u0361\u0283"), "\u02A7");
  EXPECT_EQ(table.at("d\u0292"), "\u02A4");
  EXPECT_EQ(table.at("\u0279"), "r");
  EXPECT_EQ(table.at("\u027E"), "t");
  // A diphthong maps to its first vowel alone, so the second part disappears.
  EXPECT_EQ(table.at("\u0254\u026A"), "\u0254");
}

TEST(PhonemeNormalizationTest, Cases) {
  struct Case {
    const char* what;
    Tokens tokens;
    PhonemeSet vocabulary;
    Tokens expected;
  };
  // A token the vocabulary knows is taken at once; otherwise it is tried together with the next
  // one. With only U+02A7 known, "t" and U+0283 join into it, but once "t" is known both stay
  // separate. A tied "t" is not itself a known token, so it pairs even though plain "t" is known.
  // A tied "e" pairs with U+026A and uses up both tokens, which is why U+026A is lost although
  // known. If no pair fits, the tie is dropped and the letter kept.
  const Case cases[] = {
      {"rhotic through the table", {"\u0279", "\u025B", "d"}, {"r", "\u025B", "d"}, {"r", "\u025B", "d"}},
      {"pair joined through the table", {"t", "\u0283"}, {"\u02A7"}, {"\u02A7"}},
      {"a known token is never paired", {"t", "\u0283"}, {"t", "\u0283", "\u02A7"}, {"t", "\u0283"}},
      {"pair the vocabulary knows", {"a", "\u026A"}, {"a\u026A"}, {"a\u026A"}},
      {"diphthong token keeps its first vowel", {"e\u026A"}, {"e"}, {"e"}},
      {"split diphthong keeps its known parts", {"e", "\u026A"}, {"e"}, {"e"}},
      {"unknown tokens are dropped", {"q", "x", "k"}, {"k"}, {"k"}},
      {"nothing known", {"q", "x"}, {"k"}, {}},
      {"empty vocabulary", {"k"}, {}, {}},
      {"no tokens", {}, {"k"}, {}},
      {"tied affricate", {"t\u0361", "\u0283"}, {"\u02A7", "t"}, {"\u02A7"}},
      {"tied diphthong loses its second part", {"e\u0361", "\u026A", "k"}, {"e", "\u026A", "k"}, {"e", "k"}},
      {"a tied token that pairs with nothing", {"\u0259\u0361", "l"}, {"\u0259", "l"}, {"\u0259", "l"}},
      {"decomposed token found composed", {"e\u0301"}, {"\u00E9"}, {"\u00E9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeIpaTokens(c.tokens, c.vocabulary), c.expected) << c.what;
}

// ---- Cross-check with espeak-ng's IPA of common words ---------------------

namespace {

// 200 common English words.
constexpr const char* kCommonWords =
    "the be to of and a in that have it for not on with he as you do at this but his by from they we say her she "
    "or an will my one all would there their what so up out if about who get which go me when make can like time "
    "no just him know take people into year your good some could them see other than then now look only come its "
    "over think also back after use two how our work first well way even new want because any these give day most "
    "us is was are been has had were said did made find where long down more many great through much before right "
    "too mean old same tell boy follow came show around form three small set put end does another large must big "
    "such why ask went men read need land different home move try kind hand picture again change off play spell "
    "air away animal house point page letter mother answer found study still learn should world high every near "
    "add food between own below country plant last school father keep tree never start city earth eye light "
    "thought head under";

// Splits at white space, for the word list as well as for the program's output. Positions in the
// two lists match only while each word yields one unbroken piece of IPA.
Tokens words(const std::string& text) {
  std::istringstream in(text);
  Tokens out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The vocabulary of the check: the table's model symbols, stress and length marks.
PhonemeSet modelSymbols() {
  // These three marks are added by hand, because the loop below collects only what the table maps
  // to.
  PhonemeSet out = {"\u02C8", "\u02CC", "\u02D0"};
  // The values are taken and not the keys, so a symbol that appears only on the IPA side stays
  // unknown. Values shared by several keys merge in the set.
  for (const auto& [ipa, symbol] : ipaPhonemeMap()) out.insert(symbol);
  return out;
}

// The search resumes behind the inserted text, so a replacement is never rewritten again. The
// searched text must not be empty, since it would be found at every position and the loop would
// not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What normalisation should make of a word's tied IPA, written independently
// as plain text rewriting: affricates to ʧ/ʤ, tied diphthongs to their first
// vowel, other ties dropped, single symbols through the table, then only
// vocabulary symbols kept.
std::string expectedSymbols(std::string ipa, const PhonemeSet& vocabulary) {
  // Order matters here. The tied pairs must be rewritten before the bare tie is deleted: for a
  // tied "e" and U+026A the first rule leaves "e", while deleting the tie first would leave both
  // vowels and no later rule would remove the second.
  const std::pair<const char*, const char*> rewrites[] = {
      {"t\u0361\u0283", "\u02A7"},
      {"d\u0361\u0292", "\u02A4"},
      {"e\u0361\u026A", "e"},
      {"o\u0361\u028A", "o"},
      {"a\u0361\u026A", "a"},
      {"a\u0361\u028A", "a"},
      {"\u0254\u0361\u026A", "\u0254"},
      {"\u0361", ""},
      {"\u0279", "r"},
      {"\u027E", "t"},
      {"\u026B", "l"},
      {"\u0252", "\u0251"},
  };
  for (const auto& [from, to] : rewrites) ipa = replaceAll(ipa, from, to);
  std::string out;
  // Going through single code points is enough, since the rewrites have already turned each
  // affricate into one symbol.
  for (const std::string& symbol : unicodeScalarStrings(ipa)) {
    if (vocabulary.contains(symbol)) out += symbol;
  }
  return out;
}

}  // namespace

TEST(PhonemeNormalizationTest, AgreesWithEspeakTiedIpaOfCommonWords) {
  const auto espeak = ttstest::findProgram("espeak-ng");
  if (!espeak) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it)";
  const Tokens common = words(kCommonWords);
  // Guards the list itself, so that an edit which drops or adds a word is noticed.
  ASSERT_EQ(common.size(), 200u);
  const auto list = ttstest::scratchDir() / "common-words.txt";
  {
    // The inner block closes the file, so its content is written out before the program reads it.
    std::ofstream out(list);
    for (const std::string& w : common) out << w << "\n";
  }
  // The --tie option joins the parts of affricates and diphthongs with a tie, which is what the
  // rewrites above look for; -q keeps the program from speaking.
  const Tokens ipa =
      words(ttstest::runProgram({espeak->string(), "-q", "--ipa", "--tie", "-v", "en-us", "-f", list.string()}));
  // Results are matched to words by index, so one word split or swallowed would shift all that
  // follow. The test stops here in that case.
  ASSERT_EQ(ipa.size(), common.size());

  const PhonemeSet vocabulary = modelSymbols();
  int affricates = 0, diphthongs = 0;
  for (std::size_t i = 0; i < ipa.size(); ++i) {
    // Splitting by perceived character keeps the tie with the letter before it, so a tied
    // affricate arrives as two tokens: "t" with its tie, then U+0283.
    const Tokens normalized = normalizeIpaTokens(userPerceivedCharacters(ipa[i]), vocabulary);
    std::string joined;
    for (const std::string& symbol : normalized) {
      EXPECT_TRUE(vocabulary.contains(symbol)) << common[i] << ": " << symbol;
      joined += symbol;
    }
    // The joined text is compared, so the check is about the symbols and their order, not about
    // how they are divided into tokens.
    EXPECT_EQ(joined, expectedSymbols(ipa[i], vocabulary)) << common[i] << " /" << ipa[i] << "/";
    // The condition adds at most one per word, however many affricates the word has.
    affricates +=
        ipa[i].find("t\u0361\u0283") != std::string::npos || ipa[i].find("d\u0361\u0292") != std::string::npos;
    diphthongs +=
        ipa[i].find("e\u0361\u026A") != std::string::npos || ipa[i].find("a\u0361\u026A") != std::string::npos;
  }
  // The list exercises what the check is about.
  EXPECT_GT(affricates, 5);
  // Without such lower limits the test could still pass on output that holds no ties at all, where
  // the pairing of tied tokens would never be tried.
  EXPECT_GT(diphthongs, 20);
}

TEST(PhonemeNormalizationTest, EspeakUntiedIpaKeepsTheTieBreak) {
  const auto espeak = ttstest::findProgram("espeak-ng");
  if (!espeak) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it)";
  const PhonemeSet vocabulary = modelSymbols();
  // Without ties "d" is unknown and pairs into ʤ, while the model symbol "t"
  // stays itself, and so do both vowels of a plain diphthong.
  const Tokens ipa = words(ttstest::runProgram({espeak->string(), "-q", "--ipa", "-v", "en-us", "judge church day"}));
  // The results below are picked by position, so there must be one piece for each of the three
  // words.
  ASSERT_EQ(ipa.size(), 3u);
  const auto normalized = [&](const std::string& word) {
    std::string joined;
    for (const auto& s : normalizeIpaTokens(userPerceivedCharacters(word), vocabulary)) joined += s;
    return joined;
  };
  // Both affricates of "judge" are joined, since "d" is unknown and is tried with the token after
  // it.
  EXPECT_EQ(normalized(ipa[0]), "\u02A4\u02C8\u028C\u02A4");
  // The vowel of "church" is not among the model symbols and is dropped, while its length mark is
  // known and stays. This leaves the stress and length marks side by side.
  EXPECT_EQ(normalized(ipa[1]), "t\u0283\u02C8\u02D0t\u0283");
  // The "d" of "day" is followed by the stress mark, forms no pair with it and is dropped.
  EXPECT_EQ(normalized(ipa[2]), "\u02C8e\u026A");
}
