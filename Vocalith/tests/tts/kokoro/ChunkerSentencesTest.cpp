// The chunker's sentence layer: line breaks, sentences, clauses, joins, token
// counts and the merge of short sentences.
#include <gtest/gtest.h>

#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using Strings = std::vector<std::string>;

TEST(ChunkerSentencesTest, FlattenNewlines) {
  // A run of breaks becomes one space, and breaks at either end become nothing. Spaces already
  // there are kept, so "line \nnext" ends up with two. The Unicode line and paragraph separators
  // count as breaks too.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"no breaks  at all ", "no breaks  at all "},
      {"a\r\n\r\nb", "a b"},
      {"line \nnext", "line  next"},
      {"\n\na\n", "a"},
      {"a\vb\fc\rd\u0085e\u2028f\u2029g", "a b c d e f g"},
      {"\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::flattenNewlines(c.text), c.expected) << c.text;
}

TEST(ChunkerSentencesTest, SplitSentences) {
  EXPECT_EQ(KokoroChunker::splitSentences("Hello world.  It costs five dollars! Really? yes"),
            (Strings{"Hello world.", "It costs five dollars!", "Really?", "yes"}));
  EXPECT_EQ(KokoroChunker::splitSentences("One sentence without a stop"), (Strings{"One sentence without a stop"}));
  // Text without a sentence comes back untrimmed as the single element, and so does the empty
  // string. The result is therefore not an empty list here, unlike that of splitClauses.
  EXPECT_EQ(KokoroChunker::splitSentences("  \t "), (Strings{"  \t "}));
  EXPECT_EQ(KokoroChunker::splitSentences(""), (Strings{""}));
}

TEST(ChunkerSentencesTest, SplitClauses) {
  // Cuts after a comma, semicolon or colon, which stays with the clause before it, and trims the
  // pieces. Full stops, exclamation marks and dashes do not cut.
  const struct {
    const char* text;
    Strings expected;
  } cases[] = {
      {"First, second; third", {"First,", "second;", "third"}},
      {"Well: yes", {"Well:", "yes"}},
      {"Nothing to cut here. Or here!", {"Nothing to cut here. Or here!"}},
      {"", {}},
      {"ends with a comma,", {"ends with a comma,"}},
      // The skip after the first comma passes the second, which then cuts nothing.
      {"a,, b", {"a,,", "b"}},
      // A comma inside a number is not a token of its own.
      {"1,000 people, here", {"1,000 people,", "here"}},
      {"(a), b \u2014 c", {"(a),", "b \u2014 c"}},
      {"  , lead", {",", "lead"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::splitClauses(c.text), c.expected) << c.text;
}

TEST(ChunkerSentencesTest, JoinSegmentText) {
  // The next piece is trimmed and joined with a space unless it begins with a closing mark or a
  // dash; an opening quote keeps its space. The whole first character is compared, so a comma
  // carrying a combining accent no longer counts as a comma.
  const struct {
    const char* soFar;
    const char* next;
    const char* expected;
  } cases[] = {
      {"Hello", ", world", "Hello, world"},
      {"Hello", "world", "Hello world"},
      {"", "  x  ", "x"},
      {"Hello", "   ", "Hello"},
      {"Say", "\u201D then", "Say\u201D then"},
      {"a", "\u2014b", "a\u2014b"},
      {"a", "\u201Cb", "a \u201Cb"},
      {"a", ",\u0301b", "a ,\u0301b"},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::joinSegmentText(c.soFar, c.next), c.expected) << c.next;
}

class TokenCountTest : public KokoroTest {
 protected:
  // The default limit is far above the counts of these texts, so counting stops early only in the
  // test that passes a small one.
  std::int64_t count(const std::string& text, std::int64_t limit = 1000, const TtsCustomLexicon* custom = nullptr) {
    return KokoroChunker::tokenCount(text, lexicon, {}, custom, vocabulary, limit, std::nullopt);
  }
  std::vector<std::string> merge(const Strings& sentences, std::int64_t budget) {
    return KokoroChunker::mergeShortSentences(sentences, lexicon, {}, nullptr, vocabulary, budget, std::nullopt);
  }
  KokoroChunker::Lexicon lexicon = {{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}, {"ten", Strings(10, "t")}};
  KokoroChunker::VocabularySet vocabulary = {"a", "b", "c", "t", ",", " "};
};

TEST_F(TokenCountTest, CountsWordsPunctuationAndSpaces) {
  EXPECT_EQ(count("a b"), 3);
  EXPECT_EQ(count("a, b"), 3);  // no space token after punctuation
  vocabulary.erase(",");
  // Again 3, but for another reason: the comma now gives no token and does not clear the word
  // before it, so a space is counted in its place.
  EXPECT_EQ(count("a, b"), 3);  // the skipped comma leaves the word before in force
  // The emoji gives nothing, not even a second space: 1 + 1 + 10.
  EXPECT_EQ(count("a \U0001F600 ten"), 12);
  EXPECT_EQ(count(""), 0);
  const TtsCustomLexicon custom({{"a", {"t", "t", "t"}}, {"b", {"\u0294"}}});
  // Three custom tokens for "a", one space and one lexicon token for "b".
  EXPECT_EQ(count("a b", 1000, &custom), 5);  // "b" has nothing usable, so the lexicon's entry counts
}

TEST_F(TokenCountTest, StopsAsSoonAsTheLimitIsPassed) {
  // The third word is unknown: without "CI" and without model files, looking it up would fail.
  EXPECT_EQ(count("a b zzz", 1), 3);
  // After "a b" the count is 3. That passes a limit of 1, so counting ends there, but it only
  // equals a limit of 3, so the unknown word is looked up and the error escapes.
  EXPECT_THROW(count("a b zzz", 3), G2PModel::G2PModelError);
}

TEST_F(TokenCountTest, MergeThresholds) {
  // The budget is brought into the range 1 to 242. Spaces count: 22 times "ten" is 220 + 21 = 241
  // tokens and one more would make 252, so 30 of them split into 22 and 8. "ten ten ten" has 32,
  // over the 20 allowed, and its neighbours are not joined across it. The log line appears only
  // when something was merged.
  const struct {
    const char* what;
    Strings sentences;
    std::int64_t budget;
    Strings expected;
    std::optional<std::string> line;
  } cases[] = {
      {"three short sentences",
       {"ten", "ten", "ten"},
       242,
       {"ten ten ten"},
       "Merged short sentences into 1 segments (threshold=242 tokens)"},
      {"a budget of 0 is a threshold of 1", {"a", "b"}, 0, {"a", "b"}, std::nullopt},
      {"a budget of 500 is a threshold of 242",
       Strings(30, "ten"),
       500,
       {[] {
          std::string s = "ten";
          // Starts at 1 because the first "ten" is already there, which makes 22 words.
          for (int i = 1; i < 22; ++i) s += " ten";
          return s;
        }(),
        "ten ten ten ten ten ten ten ten"},
       "Merged short sentences into 2 segments (threshold=242 tokens)"},
      {"a long sentence stands alone", {"ten", "ten ten ten", "ten"}, 20, {"ten", "ten ten ten", "ten"}, std::nullopt},
      {"blank sentences are skipped",
       {" ten ", " \n ", "ten"},
       242,
       {"ten ten"},
       "Merged short sentences into 1 segments (threshold=242 tokens)"},
      {"nothing", {}, 242, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    log_->reset();
    EXPECT_EQ(merge(c.sentences, c.budget), c.expected) << c.what;
    const Strings lines = messages("KokoroChunker");
    // Compares the complete list of messages, so an unexpected extra line fails the case as well.
    EXPECT_EQ(lines, c.line ? Strings{*c.line} : Strings{}) << c.what;
  }
}

}  // namespace
}  // namespace vocalith
