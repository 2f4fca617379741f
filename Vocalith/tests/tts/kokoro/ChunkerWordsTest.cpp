// The chunker's lowest layer: its tables, atoms, lookup keys, the suffix
// rules, spelled-out numbers and the phonemes of one word.
#include <gtest/gtest.h>

#include <set>

#include "KokoroFixture.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using kokorotest::spaced;
using kokorotest::tokens;
using Atom = KokoroChunker::AtomToken;
using Kind = KokoroChunker::AtomKind;

// The text goes in twice, as the atom's own text and inside its kind, so comparing two atoms
// covers both.
Atom word(const std::string& text) { return {text, Kind::word(text)}; }
Atom mark(const std::string& text) { return {text, Kind::punctuation(text)}; }

TEST(ChunkerTablesTest, TablesHoldTheirCharacters) {
  EXPECT_EQ(KokoroChunker::closingPunctuation.size(), 16u);
  // The set drops repeats, so 15 counts distinct vowels; the size of the table alone would count a
  // repeated entry twice.
  EXPECT_EQ(std::set<std::string_view>(KokoroChunker::vowelPhonemes.begin(), KokoroChunker::vowelPhonemes.end()).size(),
            15u);
  const struct {
    const char* letter;
    const char* name;
  } names[] = {{"a", "e \u026A"}, {"h", "e \u026A \u02A7"},        {"j", "\u02A4 e"}, {"k", "k e"},
               {"q", "k j u"},    {"w", "d \u028C b \u0259l j u"}, {"z", "z i"}};
  for (const auto& n : names) EXPECT_EQ(KokoroChunker::letterNamePhonemes(n.letter), tokens(n.name)) << n.letter;
  // The table above compares seven letter names in full; this loop only makes sure that none of
  // the 26 letters is without one.
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_TRUE(KokoroChunker::letterNamePhonemes(std::string(1, c))) << c;
  // Only a single lower-case ASCII letter is a key. A capital gives none, so a caller has to
  // lower-case the letter before it asks.
  for (const char* key : {"A", "ab", "", "\u00E9", "1"}) {
    EXPECT_EQ(KokoroChunker::letterNamePhonemes(key), std::nullopt) << key;
  }
  EXPECT_EQ(KokoroChunker::logger().category(), "KokoroChunker");
  EXPECT_EQ(KokoroChunker::logger().subsystem(), "com.vocalith.tts");
}

// Splitting drops white space, the no-break space and CR LF included, and makes each punctuation
// mark an atom of its own: "1.5," becomes "1", ".", "5" and ",". Symbols such as "#" or an emoji
// stay in their word, a combining accent stays with its letter, and the various apostrophe-like
// marks all become the plain one.
TEST(ChunkerAtomsTest, WordsAndPunctuation) {
  const struct {
    const char* text;
    std::vector<Atom> expected;
  } cases[] = {
      {"", {}},
      {" \n\t\u00A0", {}},
      {"Don\u2019t stop\u2014now!", {word("Don't"), word("stop"), mark("\u2014"), word("now"), mark("!")}},
      {"well-known", {word("well"), mark("-"), word("known")}},
      {"#1 *2 \u00A9x\u2122", {word("#1"), word("*2"), word("\u00A9x\u2122")}},
      {"\U0001F600\U0001F600 ok", {word("\U0001F600\U0001F600"), word("ok")}},
      {"\u02BCtis \u2032x\u2035 \u201Bq", {word("'tis"), word("'x'"), word("'q")}},
      {"1.5, caf\u0065\u0301.", {word("1"), mark("."), word("5"), mark(","), word("cafe\u0301"), mark(".")}},
      {"(a)\r\nb", {mark("("), word("a"), mark(")"), word("b")}},
      {"\u0418\u0432\u0430\u043D \u4E2D\u6587", {word("\u0418\u0432\u0430\u043D"), word("\u4E2D\u6587")}},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::atomize(c.text), c.expected) << c.text;
}

TEST(ChunkerAtomsTest, LookupKeys) {
  const struct {
    const char* word;
    const char* key;
  } cases[] = {
      {"Don't", "don't"},
      {"#1", "1"},
      {"\U0001F600", ""},
      {"\u00A9", ""},
      {"\u00C9COLE", "\u00E9cole"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"x\u00B2", "x"},
      {"\u0664\u0662", "\u0664\u0662"},
      {"Cafe\u0301", "cafe\u0301"},
      {"ABC123", "abc123"},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::lookupKey(c.word), c.key) << c.word;
}

TEST(ChunkerSuffixRulesTest, BaseWordPlusTheSuffixSound) {
  // The bases differ in their last sounds, since those choose the suffix sound: "cat" ends
  // voiceless, "dog" voiced, "box", "boss" and "fish" in a hissing sound, "wait" in a t after a
  // vowel and "want" in a t after a consonant.
  const KokoroChunker::Lexicon lexicon = {
      {"cat", tokens("k \u02C8 \u00E6 t")},
      {"dog", tokens("d \u02C8 \u0254 \u0261")},
      {"box", tokens("b \u02C8 \u0251 k s")},
      {"boss", tokens("b \u02C8 \u0254 s")},
      {"city", tokens("s \u02C8 \u026A t i")},
      {"john", tokens("\u02A4 \u02C8 \u0251 n")},
      {"wait", tokens("w \u02C8 A t")},
      {"want", tokens("w \u02C8 \u0251 n t")},
      {"need", tokens("n \u02C8 i d")},
      {"agree", tokens("\u0259 \u0261 \u0279 \u02C8 i")},
      {"bake", tokens("b \u02C8 A k")},
      {"walk", tokens("w \u02C8 \u0254 k")},
      {"hop", tokens("h \u02C8 \u0251 p")},
      {"run", tokens("\u0279 \u02C8 \u028C n")},
      {"picnic", tokens("p \u02C8 \u026A k n \u026A k")},
      {"bee", tokens("b \u02C8 i")},
      {"ghost", tokens("\u026E \u026E")},
      {"fish", tokens("f \u02C8 \u026A \u0283")},
  };
  const KokoroChunker::VocabularySet vocabulary = kokorotest::fixtureVocabulary();
  using Rule = std::optional<std::vector<std::string>> (*)(std::string_view, const KokoroChunker::Lexicon&,
                                                           const KokoroChunker::VocabularySet&);
  // The three rules share one signature, so a single table can drive them through function
  // pointers.
  const Rule s = KokoroChunker::phonemesBySSuffix, ed = KokoroChunker::phonemesByEdSuffix,
             ing = KokoroChunker::phonemesByIngSuffix;
  const struct {
    Rule rule;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {s, "cats", "k \u02C8 \u00E6 t s"},
      {s, "dogs", "d \u02C8 \u0254 \u0261 z"},
      {s, "boxes", "b \u02C8 \u0251 k s \u1D7B z"},
      {s, "fishes", "f \u02C8 \u026A \u0283 \u1D7B z"},
      {s, "cities", "s \u02C8 \u026A t i z"},
      {s, "john's", "\u02A4 \u02C8 \u0251 n z"},
      {s, "boss", std::nullopt},
      {s, "bosses", "b \u02C8 \u0254 s \u1D7B z"},
      {s, "is", std::nullopt},
      {s, "ghosts", std::nullopt},  // the base has no vocabulary token
      {ed, "waited", "w \u02C8 A \u027E \u1D7B d"},
      {ed, "wanted", "w \u02C8 \u0251 n t \u1D7B d"},
      {ed, "needed", "n \u02C8 i d \u1D7B d"},
      {ed, "agreed", "\u0259 \u0261 \u0279 \u02C8 i d"},
      {ed, "baked", "b \u02C8 A k t"},
      {ed, "walked", "w \u02C8 \u0254 k t"},
      {ed, "speed", std::nullopt},
      {ed, "hopped", std::nullopt},  // no undoubling for -ed
      {ing, "hopping", "h \u02C8 \u0251 p \u026A \u014B"},
      {ing, "walking", "w \u02C8 \u0254 k \u026A \u014B"},
      {ing, "baking", "b \u02C8 A k \u026A \u014B"},
      {ing, "running", "\u0279 \u02C8 \u028C n \u026A \u014B"},
      {ing, "waiting", "w \u02C8 A \u027E \u026A \u014B"},
      {ing, "picnicking", "p \u02C8 \u026A k n \u026A k \u026A \u014B"},
      {ing, "being", "b \u02C8 i \u026A \u014B"},  // five letters: only "bee" is tried
      {ing, "sing", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = c.rule(c.key, lexicon, vocabulary);
    // The phonemes are joined into one string for a readable failure message, and no answer stays
    // distinct from an empty list.
    EXPECT_EQ(result ? std::optional<std::string>(spaced(*result)) : std::nullopt, c.expected) << c.key;
  }
  EXPECT_EQ(spaced(KokoroChunker::appendingEdSuffix(tokens("t"))), "t \u1D7B d");  // one token: no flap
  EXPECT_EQ(spaced(KokoroChunker::appendingIngSuffix(tokens("\u0259 t"))), "\u0259 \u027E \u026A \u014B");
  // With no last sound to look at, the suffix falls back to "z".
  EXPECT_EQ(spaced(KokoroChunker::appendingSSuffix({})), "z");
}

TEST(ChunkerNumbersTest, SpelledNumberWords) {
  using Words = std::optional<std::vector<std::string>>;
  EXPECT_EQ(KokoroChunker::spelledNumberWords("42"), (Words{{"forty", "two"}}));
  EXPECT_EQ(KokoroChunker::spelledNumberWords("0"), (Words{{"zero"}}));
  EXPECT_EQ(KokoroChunker::spelledNumberWords("1001"), (Words{{"one", "thousand", "one"}}));
  // Only plain ASCII digits are a number here: a sign, a letter or Arabic-Indic digits give none.
  // So does a value too large for 64 bits, such as the twenty nines.
  for (const char* key : {"", "4a", "-4", "\u0664\u0662", "99999999999999999999"}) {
    EXPECT_EQ(KokoroChunker::spelledNumberWords(key), std::nullopt) << key;
  }
  // The largest signed 64-bit value is still spelled out.
  EXPECT_TRUE(KokoroChunker::spelledNumberWords("9223372036854775807"));
}

// Tests may replace the lexicons before a lookup. The list of missing words grows over all lookups
// of one test and starts empty in the next, as GoogleTest builds a new fixture for each.
class WordPhonemesTest : public KokoroTest {
 protected:
  // Passes the word both as written and as its key, because the case-sensitive lexicon is matched
  // against the written form. Without a language the English model is the one asked.
  std::optional<std::string> lookup(const std::string& word, KokoroChunker::Language language = std::nullopt) {
    const auto result = KokoroChunker::wordPhonemes(word, KokoroChunker::lookupKey(word), lexicon, caseSensitive,
                                                    vocabulary, missing, language);
    return result ? std::optional<std::string>(spaced(*result)) : std::nullopt;
  }
  KokoroChunker::Lexicon lexicon = kokorotest::fixtureLexicon();
  KokoroChunker::Lexicon caseSensitive = kokorotest::fixtureCaseSensitiveLexicon();
  KokoroChunker::VocabularySet vocabulary = kokorotest::fixtureVocabulary();
  KokoroChunker::MissingWords missing;
};

TEST_F(WordPhonemesTest, SourcesInOrderWithoutModelAnswers) {
  setCI();  // no model files: the models answer none
  PhonemeLexicon::Map entries = lexicon.toMap();
  entries["queue"] = tokens("\u0294 \u0294");  // known vocabulary tokens only
  entries["xyzzy"] = tokens("\u0294\u0294 q\u0301");
  // The map is a copy, so the added entries take effect only once a new lexicon is built from it.
  lexicon = KokoroChunker::Lexicon(entries);
  // "21" is spelled as "twenty" and "one", and "_" separates the phonemes of the two words. "Q"
  // falls back to the name of its letter.
  const struct {
    const char* word;
    std::optional<std::string> expected;
  } cases[] = {
      {"Cats", "k \u02C8 \u00E6 t s"},
      {"US", "j \u02C8 u \u025B s"},  // the case-sensitive lexicon, as written
      {"Polish", "p \u02C8 O l \u026A \u0283"},
      {"polish", std::nullopt},  // not by its key
      {"Hello", "h \u0259 l \u02C8 O"},
      {"21", "t w \u02C8 \u025B n t i _ w \u02C8 \u028C n"},
      {"Q", "k j u"},
      {"w", "d \u028C b j u"},  // "əl" is not a vocabulary token
      {"xyzzy", std::nullopt},  // a lexicon entry with nothing usable ends the search
      {"\u00E9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.word), c.expected) << c.word;
  // Exactly the three words expected to give none are recorded; a word answered by any source is
  // not.
  EXPECT_EQ(missing, (KokoroChunker::MissingWords{"polish", "xyzzy", "\u00E9"}));
}

TEST_F(WordPhonemesTest, ModelsAnswerWhatTheLexiconsLack) {
  installFixture();
  EXPECT_EQ(lookup("zap"), "z \u00E6 p");  // the English fixture model: one phoneme per letter
  EXPECT_EQ(lookup("Bonjour", MultilingualG2PLanguage::french), "b o n j o u r");
  // A number word the lexicon lacks is asked of the model.
  PhonemeLexicon::Map entries = lexicon.toMap();
  // Without this entry "3" still becomes "three", whose five letters then give five phonemes from
  // the fixture model.
  entries.erase("three");
  lexicon = KokoroChunker::Lexicon(entries);
  EXPECT_EQ(lookup("3"), "t h \u0279 \u025B \u025B");
  EXPECT_TRUE(missing.empty());
}

TEST_F(WordPhonemesTest, ModelFailureOutsideCIEndsTheLookup) {
  // The model's error passes through the lookup, and the word is not recorded as missing.
  EXPECT_THROW(lookup("zap"), G2PModel::G2PModelError);
  EXPECT_TRUE(missing.empty());
  // Known words never reach the model.
  EXPECT_EQ(lookup("cats"), "k \u02C8 \u00E6 t s");
}

}  // namespace
}  // namespace vocalith
