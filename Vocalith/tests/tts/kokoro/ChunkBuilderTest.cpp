// The chunk builder of one segment and the chunker's entry: the budget, the
// period split, phonetic overrides, the custom lexicon and their warnings.
#include <gtest/gtest.h>

#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using kokorotest::spaced;
using kokorotest::tokens;
using Strings = std::vector<std::string>;

// `override` is special only after a member function's declarator, so it can name a free function
// here. The index counts the words of the whole text from 0, and scalar tokens are a second choice
// for when the symbols yield nothing.
TtsPhoneticOverride override(int wordIndex, const std::string& word, Strings symbols, Strings scalars = {}) {
  TtsPhoneticOverride o;
  o.wordIndex = wordIndex;
  o.word = word;
  o.tokens = std::move(symbols);
  o.scalarTokens = std::move(scalars);
  return o;
}

class ChunkBuilderTest : public KokoroTest {
 protected:
  void SetUp() override {
    KokoroTest::SetUp();
    setCI();  // words nobody knows get no model answer
  }
  // wordCounter and overrideCursor are read and advanced by the builder, so a second build() in
  // the same test goes on counting where the first one stopped. A test that aims an override at a
  // second segment has to set both back to 0 first.
  std::vector<TextChunk> build(const std::string& segment, std::int64_t budget,
                               const std::vector<TtsPhoneticOverride>& overrides = {}) {
    return KokoroChunker::buildChunks(segment, lexicon, {}, custom.get(), vocabulary, budget, wordCounter, overrides,
                                      overrideCursor, std::nullopt);
  }
  // Takes the model's capacity, not the budget: with the flag false the budget is 14 tokens
  // smaller. The counters of the fixture play no part here.
  std::vector<TextChunk> chunk(const std::string& text, std::int64_t capacity,
                               const std::vector<TtsPhoneticOverride>& overrides = {}) {
    return KokoroChunker::chunk(text, lexicon, {}, custom.get(), capacity, false, vocabulary, overrides, std::nullopt);
  }
  // Each chunk as "text | phonemes".
  static Strings described(const std::vector<TextChunk>& chunks) {
    Strings out;
    for (const TextChunk& c : chunks) out.push_back(c.text + " | " + spaced(c.phonemes));
    return out;
  }
  Strings warnings() const { return messages("KokoroChunker"); }

  // "big" stands for 5 tokens and "ten" for 10, so that a few words reach a budget and the sums
  // stay easy to check.
  KokoroChunker::Lexicon lexicon = {{"a", {"a"}},
                                    {"b", {"b"}},
                                    {"c", {"c"}},
                                    {"d", {"d"}},
                                    {"e", {"e"}},
                                    {"cat", {"k", "\u00E6", "t"}},
                                    {"big", Strings(5, "b")},
                                    {"ten", Strings(10, "t")}};
  // Holds the comma, the full stop and the space but not ";" or "!", which lets the tests tell
  // marks that become tokens from marks that vanish.
  KokoroChunker::VocabularySet vocabulary = {"a", "b", "c", "d", "e", "k", "\u00E6", "t", "\u02A4", ",", ".", " "};
  // Null unless a test fills it, and null means that there is no custom lexicon.
  std::unique_ptr<TtsCustomLexicon> custom;
  std::int64_t wordCounter = 0;
  std::int64_t overrideCursor = 0;
};

TEST_F(ChunkBuilderTest, WordsPunctuationAndSpaces) {
  // A space token costs budget too and is dropped where a chunk is cut. With a budget of 3, "a b"
  // fills a chunk (a, space, b), so the comma opens the next one, and no space follows it. A word
  // longer than the budget is not cut: "big" has 5 tokens and stands alone even when 3 are
  // allowed.
  const struct {
    const char* segment;
    std::int64_t budget;
    Strings expected;
  } cases[] = {
      {"", 10, {}},
      {"\U0001F600 zzz ; -", 10, {}},
      {"a b", 10, {"a b | a _ b"}},
      {"a, b", 10, {"a, b | a , b"}},
      {"a; b!", 10, {"a b | a _ b"}},  // marks outside the vocabulary leave no trace
      {"a b", 1, {"a | a", "b | b"}},
      {"a big c", 3, {"a | a", "big | b b b b b", "c | c"}},
      {"a b, c", 3, {"a b | a _ b", ", c | , c"}},
      {"a.", 1, {"a | a", ". | ."}},
      {"cat, cat", 100, {"cat, cat | k \u00E6 t , k \u00E6 t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(described(build(c.segment, c.budget)), c.expected) << c.segment << " / " << c.budget;
  }
  // The unknown "zzz" leaves nothing in words, atoms or phonemes. Atoms hold the marks as well as
  // the words, while words hold no marks.
  const std::vector<TextChunk> chunks = build("cat, b zzz", 100);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].words, (Strings{"cat", "b"}));
  EXPECT_EQ(chunks[0].atoms, (Strings{"cat", ",", "b"}));
  EXPECT_EQ(chunks[0].totalFrames, 0.0f);
  EXPECT_EQ(chunks[0].pauseAfterMs, 0);
}

TEST_F(ChunkBuilderTest, MissingWordsAreListedOnceSortedAfterTheSegment) {
  build("zz a yy zz", 10);
  EXPECT_EQ(warnings(), Strings{"Missing phoneme entries for: yy, zz"});
  // Unknown words and repeats advance the counter as well. Override indices refer to places in the
  // text, so they would slip if a word without phonemes were not counted.
  EXPECT_EQ(wordCounter, 4);
  log_->reset();
  build("zz", 10);  // each segment reports its own
  EXPECT_EQ(warnings(), Strings{"Missing phoneme entries for: zz"});
}

TEST_F(ChunkBuilderTest, OverridesByPosition) {
  // One override for each way an entry can end. The emoji yields no phonemes but still takes index
  // 1, which is why "b" is word 2.
  const std::vector<TtsPhoneticOverride> overrides = {
      override(0, "cat", {"d"}),                                // replaces a word the lexicon knows
      override(1, "\U0001F600", {"a"}),                         // aimed at a word without a key: stale
      override(2, "b", {"d\u0292"}),                            // normalises into the vocabulary
      override(3, "c", {"\u0294"}, {"\u0294"}),                 // nothing usable: the lexicon's tokens
      override(4, "d", {"\u0294"}, {"a", "\u0361", "\u0292"}),  // the scalar tokens, normalised
  };
  // By word: "cat" takes d from its override, the emoji vanishes, "b" gets the single affricate
  // made from two letters, "c" keeps its lexicon token, and "d" falls through to its scalar
  // tokens, of which a alone survives.
  EXPECT_EQ(described(build("cat \U0001F600 b c d", 100, overrides)), Strings{"cat b c d | d _ \u02A4 _ c _ a"});
  EXPECT_EQ(warnings(), (Strings{"Skipping stale phonetic override for word: \U0001F600 (index 1)",
                                 "Phonetic override for word index 3 (word: c) produced no valid tokens; falling back "
                                 "to lexicon"}));
  // The cursor passes stale and unusable overrides too; otherwise one of them would block those
  // behind it.
  EXPECT_EQ(overrideCursor, 5);
  EXPECT_EQ(wordCounter, 5);
}

TEST_F(ChunkBuilderTest, CustomLexiconEntriesAndTheirWarnings) {
  Strings many;
  // 14 tokens outside the vocabulary, two more than the warning lists.
  for (int i = 1; i <= 14; ++i) many.push_back("q" + std::to_string(i));
  custom =
      std::make_unique<TtsCustomLexicon>(TtsCustomLexicon::Entries{{"a", {"e", "\u0294"}}, {"b", many}, {"c", {}}});
  // One usable token is enough for a custom entry: "a" becomes e and its other token is dropped
  // without a warning. "b" and "c" have nothing usable and go back to the lexicon, and "b" is
  // reported once although it occurs twice.
  EXPECT_EQ(described(build("a b c b", 100)), Strings{"a b c b | e _ b _ c _ b"});
  EXPECT_EQ(warnings(),
            (Strings{"Custom lexicon entry for 'b' has no tokens in Kokoro vocabulary (first invalid: q1 q2 "
                     "q3 q4 q5 q6 q7 q8 q9 q10 q11 q12). Ensure your custom phonemes match the Kokoro "
                     "vocabulary.",
                     "Custom lexicon entry for 'c' produced no usable phoneme tokens."}));
  // An override goes before the custom entry.
  log_->reset();
  // The build above counted four words, so without this reset the "a" below would be word 4 and
  // the override for index 0 would not match it.
  wordCounter = 0;
  overrideCursor = 0;
  EXPECT_EQ(described(build("a", 100, {override(0, "a", {"d"})})), Strings{"a | d"});
}

TEST_F(ChunkBuilderTest, ChunkerBudgetAndEmptyText) {
  // The budget is the capacity less 14, but at least 1: 16 gives 2, while 15 gives 1. The flag
  // makes it smaller still, as the next pair shows.
  EXPECT_EQ(KokoroChunker::tokenBudget(15, false), 1);
  EXPECT_EQ(KokoroChunker::tokenBudget(16, false), 2);
  EXPECT_EQ(KokoroChunker::tokenBudget(16, true), 1);
  EXPECT_EQ(KokoroChunker::tokenBudget(256, false), 242);
  EXPECT_EQ(KokoroChunker::tokenBudget(-5, false), 1);
  // Subtracting from the smallest value would overflow, so the lower bound has to hold here
  // without that subtraction.
  EXPECT_EQ(KokoroChunker::tokenBudget(std::numeric_limits<std::int64_t>::min(), true), 1);
  EXPECT_TRUE(chunk("", 256).empty());
  EXPECT_TRUE(chunk(" \n\t\r\n ", 256).empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ChunkBuilderTest, SentencesMergeAndOverBudgetSegmentsSplitAtClauses) {
  // "ten, ten" is 10 + 1 + 10 = 21 tokens and just fits. In "a b, c d, e" the first two clauses
  // take 4 each and fill the 8, leaving "e". "big big," takes 12: as the first clause it becomes a
  // segment of its own, but after "a," it makes the splitter give up, with a warning, and the
  // builder cuts the whole segment at words. Text without clause marks goes to the builder without
  // that warning.
  const struct {
    const char* what;
    const char* text;
    std::int64_t budget;
    Strings expected;
    Strings warnings;
  } cases[] = {
      {"short sentences merge", "a b. c.\nd e.", 242, {"a b. c. d e. | a _ b . c . d _ e ."}, {}},
      {"a segment of exactly the budget is not split",
       "ten, ten",
       21,
       {"ten, ten | " + spaced(Strings(10, "t")) + " , " + spaced(Strings(10, "t"))},
       {}},
      {"no clause marks: the builder cuts at words",
       "ten ten ten",
       21,
       {"ten ten | " + spaced(Strings(10, "t")) + " _ " + spaced(Strings(10, "t")),
        "ten | " + spaced(Strings(10, "t"))},
       {}},
      {"clauses packed greedily", "a b, c d, e", 8, {"a b, c d, | a _ b , c _ d ,", "e | e"}, {}},
      {"a first clause above the budget stands alone",
       "big big, a, b",
       8,
       {"big | b b b b b", "big, | b b b b b ,", "a, b | a , b"},
       {}},
      {"a later clause above the budget keeps the segment whole",
       "a, big big, b",
       8,
       {"a, big | a , b b b b b", "big, b | b b b b b , b"},
       {"segmentsByPeriodsSplit[0]: no punctuation-based split within capacity; deferring to chunk builder"}},
  };
  for (const auto& c : cases) {
    log_->reset();
    // Adding 14 undoes what tokenBudget takes off, so the table can state budgets directly.
    EXPECT_EQ(described(chunk(c.text, c.budget + 14)), c.expected) << c.what;
    EXPECT_EQ(warnings(), c.warnings) << c.what;
  }
}

TEST_F(ChunkBuilderTest, OverridesAcrossTheWholeText) {
  // Given in descending order, consumed in ascending order across segments.
  const std::vector<TtsPhoneticOverride> overrides = {override(5, "d", {"a"}), override(0, "a", {"e"}),
                                                      override(0, "a", {"d"}), override(9, "far", {"a"})};
  const std::string ten = "ten | " + spaced(Strings(10, "t"));
  // A capacity of 22 leaves a budget of 8, so each "ten" overflows alone. Of the two overrides for
  // word 0 the one given first wins and the other is stale. Index 5 reaches "d" in the second
  // sentence, and index 9 lies past the last word, so it is reported as unused at the end.
  EXPECT_EQ(described(chunk("a b. ten ten ten d.", 22, overrides)),
            (Strings{"a b. | e _ b .", ten, ten, ten, "d. | a ."}));
  EXPECT_EQ(warnings(), (Strings{"Skipping stale phonetic override for word: a (index 0)",
                                 "Unused phonetic overrides for words: far"}));
}

TEST_F(ChunkBuilderTest, ModelFailureEndsTheChunking) {
  // Undoes the setting from SetUp. "a" and "b" come from the lexicon, but the third word now needs
  // the model, and its error has to leave chunk() instead of turning into a missing-word warning.
  replace(ci_, "CI", nullptr);
  EXPECT_THROW(chunk("a b unknownword", 256), G2PModel::G2PModelError);
}

}  // namespace
}  // namespace vocalith
