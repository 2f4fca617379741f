// What the rescoring strategies share: word timings, term forms, the guards,
// the CTC comparison with its bonus and window, the replacement's case and
// the assembly of replacements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/LogCapture.hpp"
#include "vocabulary/RescorerScene.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using R = VocabularyRescorer;

namespace {

constexpr float kNoScore = std::numeric_limits<float>::infinity();

R plainRescorer(R::Config config = {}, bool debug = false, bool withTokenizer = true) {
  return R(CtcKeywordSpotter(defaultModels(), 1024), vocabularyOf({}),
           withTokenizer ? std::optional<CtcTokenizer>(fixtureTokenizer()) : std::nullopt, debug, false, std::nullopt,
           3, config);
}

// A matrix of `rows` blank frames over the fixture width; `said` puts a
// text's tokens (one per frame) from a row on with the given value.
LogProbMatrix frames(std::size_t rows, const std::vector<std::tuple<std::string, std::size_t, float>>& said = {}) {
  LogProbMatrix m(rows, std::vector<float>(RescorerScene::width, -18.0f));
  for (auto& row : m) row.back() = -0.01f;
  for (const auto& [text, first, value] : said) {
    std::size_t row = first;
    for (std::int64_t id : fixtureTokenizer().encode(text)) m[row++][static_cast<std::size_t>(id)] = value;
  }
  return m;
}

R::CTCMatchCandidate candidate(const std::string& phrase, const std::string& term, double start, double end,
                               std::int64_t span = 1) {
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 0; i < span; ++i) indices.push_back(i);
  return {phrase, term, fixtureTokenizer().encode(term), 0.9f, span, indices, start, end};
}

R::PendingReplacement pending(std::vector<std::int64_t> indices, float similarity, const std::string& replacement) {
  R::CTCMatchCandidate c{"w", "t", {1}, similarity, static_cast<std::int64_t>(indices.size()), indices, 0, 1};
  return {c, {true, -5.0f, -1.0f, replacement, "r"}, similarity};
}

}  // namespace

TEST(VocabularyRescorer, WordTimingsFromTokens) {
  const auto timing = [](std::string token, double start, double end) {
    return TokenTiming{std::move(token), 0, start, end, 1.0f};
  };
  const std::vector<TokenTiming> tokens = {
      timing("\u2581Hel", 0.0, 0.1), timing("lo", 0.1, 0.2),        timing("\u2581world", 0.3, 0.5),
      timing("<blank>", 0.5, 0.6),   timing(",", 0.6, 0.7),         timing("", 0.7, 0.8),
      timing(" it", 1.0, 1.1),       timing("<pad>", 1.1, 1.2),     timing("<unk>", 1.2, 1.3),
      timing("\u2581", 1.4, 1.5),    timing("\u2581 \t", 1.6, 1.7), timing("s", 1.8, 1.9)};
  EXPECT_THAT(R::buildWordTimings(tokens),
              ElementsAre(R::WordTiming{"Hello", 0.0, 0.2}, R::WordTiming{"world,", 0.3, 0.7},
                          R::WordTiming{"it<unk>", 1.0, 1.3}, R::WordTiming{"s", 1.6, 1.9}));
  // A first token without a mark starts a word.
  EXPECT_THAT(R::buildWordTimings(std::vector<TokenTiming>{timing("lo", 0, 1), timing("\u2581x", 1, 2)}),
              ElementsAre(R::WordTiming{"lo", 0, 1}, R::WordTiming{"x", 1, 2}));
}

TEST(VocabularyRescorer, FormsOfATerm) {
  const R r(CtcKeywordSpotter(defaultModels(), 1024),
            vocabularyOf({CustomVocabularyTerm("Kubernetes", std::nullopt, std::vector<std::string>{"K8s", "kube"}),
                          CustomVocabularyTerm("kubernetes", std::nullopt, std::vector<std::string>{"kube ctl", ""}),
                          CustomVocabularyTerm("Gradle", std::nullopt, std::vector<std::string>{"!!"})}),
            std::nullopt);
  EXPECT_THAT(r.normalizedForms(r.vocabulary().terms()[1]),
              ElementsAre(R::NormalizedForm{"kubernetes", 1}, R::NormalizedForm{"k8s", 1}, R::NormalizedForm{"kube", 1},
                          R::NormalizedForm{"kube ctl", 2}));
  EXPECT_THAT(r.allVocabularyForms(), UnorderedElementsAre("kubernetes", "k8s", "kube", "kube ctl", "gradle"));
  EXPECT_EQ(R::stopwords().size(), 122u);
  for (const char* word : {"a", "the", "between", "thought", "last", "great"}) EXPECT_TRUE(R::stopwords().count(word));
}

TEST(VocabularyRescorer, AdaptiveBonus) {
  const R adaptive = plainRescorer();
  EXPECT_FLOAT_EQ(adaptive.effectiveCbw(6, 3.0f), 3.9f);
  EXPECT_FLOAT_EQ(adaptive.effectiveCbw(3, 3.0f), 3.0f);
  EXPECT_FLOAT_EQ(adaptive.effectiveCbw(2, 3.0f), 3.0f);  // never shrinks
  EXPECT_FLOAT_EQ(adaptive.effectiveCbw(12, 2.0f), 2.0f * (1.0f + 0.3f * 2.0f));
  EXPECT_FLOAT_EQ(plainRescorer({false, 3}).effectiveCbw(6, 3.0f), 3.0f);
  EXPECT_FLOAT_EQ(plainRescorer({true, 0}).effectiveCbw(6, 3.0f), 3.0f);  // no reference: no scaling
}

TEST(VocabularyRescorer, GuardThresholds) {
  testsupport::LogCapture log;
  const R r = plainRescorer({}, true);
  EXPECT_FLOAT_EQ(r.lengthAdjustedThreshold("grd", "gradient", 0.6f, 0.5f), 0.8f);
  EXPECT_FLOAT_EQ(r.lengthAdjustedThreshold("grd", "gradient", 0.4f, 0.5f), 0.8f);  // raised, not logged
  EXPECT_FLOAT_EQ(r.lengthAdjustedThreshold("grd", "gradient", 0.9f, 0.85f), 0.85f);
  EXPECT_FLOAT_EQ(r.lengthAdjustedThreshold("gradi", "gradient", 0.6f, 0.5f), 0.5f);  // five letters are not short
  EXPECT_FLOAT_EQ(r.lengthAdjustedThreshold("grad", "grade", 0.6f, 0.5f), 0.5f);      // 4 / 5 is not below 0.75
  EXPECT_THAT(log.messages("VocabularyRescorer"),
              ElementsAre("    [LENGTH] 'grd' too short (ratio=0.38), raising threshold to 0.80",
                          "    [LENGTH] 'grd' too short (ratio=0.38), raising threshold to 0.85"));
  EXPECT_EQ(R::stopwordSpanMessage({"of", "the", "ring"}, 0.85f),
            "    [STOPWORD] span 'of the ring' contains stopword, raising threshold to 0.85");
}

TEST(VocabularyRescorer, MatchLeadingCase) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Gradiant", "gradient", "Gradient"},
      {"gradiant", "gradient", "gradient"},
      {"Ifone", "iPhone", "iPhone"},  // a term with a capital keeps its own form
      {"Gradiant", "Gradient", "Gradient"},
      {"Grade ant", "gradient", "Gradient"},  // the first word of the phrase
      {"", "gradient", "gradient"},
      {"3D", "three", "three"},
      {"Ecole", "\u00e9cole", "\u00c9cole"},
      {"Ss", "\u00dfhort", "SShort"},  // the full upper-case mapping
      {"Apos", "'til", "'til"},
  };
  for (const auto& [source, term, expected] : cases) {
    EXPECT_EQ(R::matchLeadingCase(source, term), expected) << source << " / " << term;
  }
}

TEST(VocabularyRescorer, ComparisonWindowAndBonus) {
  const R r = plainRescorer();
  // 40 ms frames and 0.5 s of margin: 12 frames each side. A span from 0.10 s
  // to 0.30 s (frames 2 and 7) is scored over rows 0 to 18.
  const auto inside = frames(40, {{"gradient", 17, -0.5f}});
  const auto outside = frames(40, {{"gradient", 18, -0.5f}});
  const auto c = candidate("gradiant", "gradient", 0.10, 0.30);
  const auto in = r.compareCtcScores(c, inside, 0.04, 3.0f, 0.5);
  EXPECT_TRUE(in.shouldReplace);
  EXPECT_FLOAT_EQ(in.boostedVocabScore, -0.5f + 3.0f);
  EXPECT_EQ(in.replacement, "gradient");
  const auto out = r.compareCtcScores(c, outside, 0.04, 3.0f, 0.5);
  // Its second token lies in row 19, past the window: no good alignment is left.
  EXPECT_FLOAT_EQ(out.boostedVocabScore, -18.0f + 3.0f);

  // Equal scores keep the recognised words; a tenth more bonus replaces them.
  const auto equal = frames(20, {{"gradient", 4, -5.0f}, {"gradiant", 10, -2.0f}});
  const auto tie = r.compareCtcScores(candidate("gradiant", "gradient", 0.4, 0.6), equal, 0.04, 3.0f, 0.5);
  EXPECT_FLOAT_EQ(tie.originalScore, -2.0f);
  EXPECT_FLOAT_EQ(tie.boostedVocabScore, -2.0f);
  EXPECT_FALSE(tie.shouldReplace);
  EXPECT_TRUE(r.compareCtcScores(candidate("gradiant", "gradient", 0.4, 0.6), equal, 0.04, 3.1f, 0.5).shouldReplace);

  // Words later than the matrix covers: nothing aligns on either side.
  const auto late = r.compareCtcScores(candidate("gradiant", "gradient", 5.0, 5.3), inside, 0.04, 3.0f, 0.5);
  EXPECT_EQ(late.originalScore, -kNoScore);
  EXPECT_EQ(late.boostedVocabScore, -kNoScore);
  EXPECT_FALSE(late.shouldReplace);

  // Multi-word spans say so in the reason.
  const auto multi = r.compareCtcScores(candidate("Grade ant", "gradient", 0.10, 0.30, 2), inside, 0.04, 3.0f, 0.5);
  EXPECT_EQ(multi.replacement, "Gradient");
  EXPECT_TRUE(multi.reason.starts_with("CTC-vs-CTC (multi-word): 'gradient'=2.50 > 'Grade ant'="));
}

TEST(VocabularyRescorer, WithoutATokenizerNothingIsCompared) {
  testsupport::LogCapture log;
  const R blind = plainRescorer({}, true, false);
  const auto result = blind.compareCtcScores(candidate("gradiant", "gradient", 0.1, 0.3),
                                             frames(30, {{"gradient", 3, -0.5f}}), 0.04, 3.0f, 0.5);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_EQ(result.originalScore, -kNoScore);
  EXPECT_FLOAT_EQ(result.boostedVocabScore, -0.5f);  // the bare term score
  EXPECT_EQ(result.replacement, "gradient");
  EXPECT_EQ(result.reason, "No tokenizer available");
  EXPECT_THAT(log.messages("VocabularyRescorer"),
              ElementsAre("  [WARN] No tokenizer - skipping CTC comparison for 'gradiant'"));
}

TEST(VocabularyRescorer, ApplyingReplacements) {
  const R r = plainRescorer();
  const std::vector<std::string> words = {"a", "b", "c", "d", "e"};
  // Words 3 and 3–4: the single word goes first, the pair is then skipped.
  auto output = r.applyReplacements({pending({3, 4}, 0.99f, "PAIR"), pending({3}, 0.6f, "ONE")}, words);
  EXPECT_EQ(output.text, "a b c ONE e");
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0].replacementWord, "ONE");
  EXPECT_TRUE(output.wasModified);
  // Two for one word: the more similar wins, whatever the audio said.
  output = r.applyReplacements({pending({1}, 0.7f, "LOW"), pending({1}, 0.9f, "HIGH")}, words);
  EXPECT_EQ(output.text, "a HIGH c d e");
  // A span's other words vanish; equal ties keep the order found.
  output = r.applyReplacements({pending({0, 1}, 0.8f, "AB"), pending({1, 2}, 0.8f, "BC")}, words);
  EXPECT_EQ(output.text, "AB c d e");
  output = r.applyReplacements({}, {"x", "", "y"});
  EXPECT_EQ(output.text, "x y");
  EXPECT_FALSE(output.wasModified);

  testsupport::LogCapture log;
  plainRescorer({}, true).applyReplacements({pending({0}, 0.8f, "A")}, words);
  EXPECT_THAT(log.messages("VocabularyRescorer"),
              ElementsAre("Final: A b c d e", "Replacements: 1", std::string(43, '=')));
}
