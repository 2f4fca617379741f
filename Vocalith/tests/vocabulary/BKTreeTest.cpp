// The fuzzy lookup under the rescorer: normalisation, the similarity ratio,
// the BK-tree against a linear filter, and the candidate lookup on both paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/foundation/StringUtils.hpp"
#include "vocalith/vocabulary/BKTree.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& t : texts) terms.emplace_back(t);
  return terms;
}

VocabularyRescorer rescorerOver(const std::vector<std::string>& texts, bool useTree) {
  const auto terms = termsOf(texts);
  return VocabularyRescorer(CtcKeywordSpotter(defaultModels(), 1024), vocabularyOf(terms), std::nullopt, false, useTree,
                            useTree ? std::optional<BKTree>(BKTree(terms)) : std::nullopt, 3);
}

// (text, similarity, span) of each candidate, in order.
using Row = std::tuple<std::string, float, std::int64_t>;
std::vector<Row> rows(const std::vector<VocabularyRescorer::CandidateMatch>& candidates) {
  std::vector<Row> out;
  for (const auto& c : candidates) out.emplace_back(c.term.text(), c.similarity, c.spanLength);
  return out;
}

}  // namespace

TEST(RescorerText, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello,   World! ", "hello world"},
      {"rock'n'roll - live", "rock'n'roll - live"},
      {"a\r\nb", "a b"},  // the carriage return is dropped, the line feed separates
      {"e.g.", "eg"},
      {"foo,bar", "foobar"},
      {"Foo,  Bar!", "foo bar"},
      {"tab\tand\u00a0nbsp", "tab andnbsp"},  // a no-break space is dropped like any other mark
      {"\u00c9COLE 42", "\u00e9cole 42"},
      {"caf\u0065\u0301", "cafe\u0301"},  // marks stay
      {"", ""},
      {" , ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VocabularyRescorer::normalize(in), out) << in;
}

TEST(RescorerText, Similarity) {
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("gradient", "gradiant"), 0.875f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("", ""), 1.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("abc", ""), 0.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("Gradient", "gRADIENT"), 1.0f);
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("caf\u00e9", "cafe\u0301"), 1.0f);             // canonically equal
  EXPECT_FLOAT_EQ(VocabularyRescorer::similarity("\U0001F44D\U0001F3FD", "\U0001F44D"), 0.0f);  // one character each
}

TEST(BKTree, EmptyDuplicatesAndCase) {
  const BKTree empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.termCount(), 0);
  EXPECT_THAT(empty.search("anything", 5), IsEmpty());

  const BKTree tree(termsOf({"gradient", "Gradient", "tensor"}));
  EXPECT_FALSE(tree.isEmpty());
  EXPECT_EQ(tree.termCount(), 3);
  const auto hits = tree.search("Gradiant", 1);
  ASSERT_EQ(hits.size(), 2u);  // the duplicate lives under key 0 of the first
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.normalizedText, "gradient");
    EXPECT_EQ(hit.distance, 1);
  }
  EXPECT_THAT(tree.search("tensor", 0).front().term.text(), "tensor");
}

TEST(BKTree, SearchEqualsALinearFilter) {
  std::mt19937 random(7);
  // Few letters, so that many texts lie near each other; some upper case and
  // some two-byte letters.
  const std::vector<std::string> letters = {"a", "b", "c", "d", "\u00e9", "A", "\u00c9"};
  const auto randomWord = [&] {
    std::string word;
    const std::size_t length = 1 + random() % 7;
    for (std::size_t i = 0; i < length; ++i) word += letters[random() % letters.size()];
    return word;
  };
  int hits = 0;
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::string> texts;
    const std::size_t count = random() % 80;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(randomWord());
    const auto terms = termsOf(texts);
    const BKTree tree(terms);
    for (int q = 0; q < 10; ++q) {
      const std::string query = randomWord();
      const std::int64_t k = random() % 4;
      const std::string lowered = CustomVocabularyTerm(query).textLowercased();
      std::vector<std::pair<std::string, std::int64_t>> expected, actual;
      for (const auto& term : terms) {
        const std::int64_t distance = StringUtils::levenshteinDistance(lowered, term.textLowercased());
        if (distance <= k) expected.emplace_back(term.text(), distance);
      }
      for (const auto& hit : tree.search(query, k)) actual.emplace_back(hit.term.text(), hit.distance);
      EXPECT_THAT(actual, UnorderedElementsAreArray(expected)) << "query " << query << ", k " << k;
      hits += static_cast<int>(expected.size());
    }
  }
  EXPECT_GT(hits, 100);
}

TEST(CandidateLookup, LinearPath) {
  const VocabularyRescorer r = rescorerOver({"gradient", "machine learning", "Grad", ", ,", "abcd", "abcdef"}, false);
  EXPECT_THAT(r.findCandidates("", {"x"}, 0.1f), IsEmpty());
  // The term alone; a term that normalises to nothing is never a candidate;
  // a multi-word term needs following words.
  EXPECT_THAT(rows(r.findCandidates("gradiant", {}, 0.5f)),
              ElementsAre(Row{"gradient", 0.875f, 1}, Row{"Grad", 0.5f, 1}));
  // Joined with the next word, scaled by the root of the length ratio; equal
  // similarities put the longer span first.
  EXPECT_THAT(rows(r.findCandidates("grad", {"ient"}, 0.5f)),
              ElementsAre(Row{"gradient", 1.0f, 2}, Row{"Grad", 1.0f, 1}, Row{"gradient", 0.5f, 1}));
  // Three words joined only from six characters on.
  EXPECT_THAT(rows(r.findCandidates("a", {"b", "cd"}, 0.34f)), ElementsAre(Row{"abcd", std::sqrt(0.5f) * 0.5f, 2}));
  EXPECT_THAT(rows(r.findCandidates("ab", {"cd", "ef"}, 0.9f)),
              ElementsAre(Row{"abcdef", 1.0f, 3}, Row{"abcd", 1.0f, 2}));
  // Multi-word terms against the word and up to three next words.
  EXPECT_THAT(rows(r.findCandidates("machine", {"learning", "is", "fun"}, 0.6f)),
              ElementsAre(Row{"machine learning", 1.0f, 2}, Row{"machine learning", 1.0f - 3.0f / 19.0f, 3},
                          Row{"machine learning", 1.0f - 7.0f / 23.0f, 4}));
}

TEST(CandidateLookup, TreePath) {
  const std::vector<std::string> texts = {"gradient", "machine learning", "Grad", "abcd"};
  const VocabularyRescorer tree = rescorerOver(texts, true);
  const VocabularyRescorer linear = rescorerOver(texts, false);
  // A two-letter word is searched with radius min(3, trunc(0.5 × 3)) = 1:
  // "abcd" at distance 2 is similar enough, but out of reach.
  EXPECT_THAT(rows(linear.findCandidates("ab", {}, 0.5f)), ElementsAre(Row{"abcd", 0.5f, 1}));
  EXPECT_THAT(tree.findCandidates("ab", {}, 0.5f), IsEmpty());
  // Word, word + next (scaled), and the phrase with the next word.
  EXPECT_THAT(rows(tree.findCandidates("grad", {"ient"}, 0.5f)),
              ElementsAre(Row{"gradient", 1.0f, 2}, Row{"Grad", 1.0f, 1}, Row{"gradient", 1.0f - 1.0f / 9.0f, 2}));
  // Every hit of every step counts, multi-word terms included: "machinelearning"
  // is one edit from "machine learning".
  EXPECT_THAT(rows(tree.findCandidates("machine", {"learning"}, 0.8f)),
              ElementsAre(Row{"machine learning", 1.0f, 2},
                          Row{"machine learning", (1.0f - 1.0f / 16.0f) * std::sqrt(15.0f / 16.0f), 2}));
}

TEST(RescorerText, SimilarityMatchesTheEditDistanceAtAnyLength) {
  // Texts on both sides of 64 characters, with letters of one and of
  // several bytes and characters made of several scalars.
  std::mt19937 random(64);
  const std::vector<std::string> letters = {"a", "b", "c", "\u00e9", "e\u0301", "\u4e2d", "\U0001F600"};
  const auto randomText = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += letters[random() % letters.size()];
    return text;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::string a = randomText(random() % 90);
    const std::string b =
        random() % 4 == 0 ? a.substr(0, a.size() / 2) + randomText(random() % 10) : randomText(random() % 90);
    const auto longer =
        static_cast<float>(std::max(StringUtils::characters(a).size(), StringUtils::characters(b).size()));
    const float expected =
        longer == 0 ? 1.0f : 1.0f - static_cast<float>(StringUtils::levenshteinDistance(a, b)) / longer;
    EXPECT_FLOAT_EQ(VocabularyRescorer::similarity(a, b), expected) << a << " / " << b;
  }
}
