// The keyword spotter's arithmetic on matrices: the term loop and its
// thresholds, the alignment DP against a brute force over every monotone
// alignment, detections and their merging, the window score and the row
// log-softmax.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/LogCapture.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::Contains;
using ::testing::ElementsAre;
using Candidate = CtcKeywordSpotter::Candidate;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A matrix of `rows` rows over `width` columns filled with `fill`, with the
// given (row, column, value) cells set.
LogProbMatrix matrix(std::size_t rows, std::size_t width, float fill,
                     const std::vector<std::tuple<std::size_t, std::size_t, float>>& cells = {}) {
  LogProbMatrix m(rows, std::vector<float>(width, fill));
  for (const auto& [r, c, v] : cells) m[r][c] = v;
  return m;
}

CustomVocabularyTerm term(const std::string& text, std::optional<Ids> ctc, std::optional<Ids> ids = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(ids), std::move(ctc));
}

const CtcKeywordSpotter& spotter() {
  static const CtcKeywordSpotter s(defaultModels(), 1024);
  return s;
}

// --- the brute force -----------------------------------------------------------

// The best alignment that places all N ids within the first t rows, for every
// t: each row is skipped, advances to the next id (taking the row, the
// wildcard at no cost) or repeats the current id; an id outside the row
// admits no alignment.
struct Best {
  float score = -kInf;
  std::set<std::pair<std::int64_t, std::int64_t>> places;  // (start, end) of the alignments that reach it
};

void explore(const LogProbMatrix& m, const Ids& ids, std::size_t t, std::size_t k, float score, std::int64_t start,
             std::int64_t end, std::vector<Best>& best) {
  if (k == ids.size()) {
    Best& b = best[t];
    if (score > b.score) {
      b.score = score;
      b.places = {{start, end}};
    } else if (score == b.score) {
      b.places.insert({start, end});
    }
  }
  if (t == m.size()) return;
  const auto row = static_cast<std::int64_t>(t);
  explore(m, ids, t + 1, k, score, start, end, best);  // skip the row
  const auto fits = [&](std::int64_t id) { return id == -1 || (id >= 0 && id < std::int64_t(m[t].size())); };
  const auto cost = [&](std::int64_t id) { return id == -1 ? 0.0f : m[t][static_cast<std::size_t>(id)]; };
  if (k < ids.size() && fits(ids[k])) {
    explore(m, ids, t + 1, k + 1, score + cost(ids[k]), k == 0 ? row : start, row + 1, best);
  }
  if (k > 0 && ids[k - 1] != -1 && fits(ids[k - 1])) {
    explore(m, ids, t + 1, k, score + cost(ids[k - 1]), start, row + 1, best);
  }
}

std::vector<Best> bruteForce(const LogProbMatrix& m, const Ids& ids) {
  std::vector<Best> best(m.size() + 1);
  explore(m, ids, 0, 0, 0.0f, 0, 0, best);
  return best;
}

}  // namespace

namespace vocalith {
void PrintTo(const CtcKeywordSpotter::Candidate& c, std::ostream* os) {
  *os << "(" << c.score << ", [" << c.startFrame << ", " << c.endFrame << "))";
}
}  // namespace vocalith

TEST(CtcAlignment, DynamicProgramAgreesWithEveryMonotoneAlignment) {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> value(-4.0f, 2.0f);
  int framesChecked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t rows = 1 + random() % 8;
    const std::size_t width = 1 + random() % 4;
    const std::size_t n = 1 + random() % 3;
    LogProbMatrix m(rows, std::vector<float>(width));
    for (auto& row : m) {
      for (float& v : row) v = value(random);
    }
    Ids ids;
    for (std::size_t k = 0; k < n; ++k) {
      // Mostly columns of the matrix, now and then the wildcard or (rarely) a column past the row.
      const auto pick = static_cast<std::int64_t>(random() % (width + 3));
      const auto w = static_cast<std::int64_t>(width);
      ids.push_back(pick < w ? pick : pick == w ? -1 : (random() % 4 == 0 ? w : pick % w));
    }
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << rows << "x" << width << ", ids "
                                      << ::testing::PrintToString(ids));
    const std::vector<Best> best = bruteForce(m, ids);
    const auto scored = static_cast<float>(std::max<std::int64_t>(CtcKeywordSpotter::scoredTokenCount(ids), 1));

    if (rows >= n) {
      const auto tables = CtcKeywordSpotter::alignmentTables(m, ids);
      for (std::size_t t = n; t <= rows; ++t) {
        const Best& b = best[t];
        const float dp = tables.score[t][n];
        if (b.score == -kInf) {
          EXPECT_LT(dp, -1e37f) << "t=" << t;  // unreachable
          continue;
        }
        EXPECT_EQ(dp, b.score) << "t=" << t;
        if (b.places.size() == 1) {  // a unique best alignment fixes its place
          EXPECT_EQ(tables.start[t][n], b.places.begin()->first) << "t=" << t;
          EXPECT_EQ(tables.end[t][n], b.places.begin()->second) << "t=" << t;
          ++framesChecked;
        }
      }
    }

    // The window score: the best over the whole range, per scored token.
    const auto window = CtcKeywordSpotter::windowAlignmentScore(m, ids, 0, static_cast<std::int64_t>(rows));
    if (rows < n) {
      EXPECT_EQ(window, (CtcKeywordSpotter::WindowScore{0, 0, -kInf}));
    } else if (best[rows].score == -kInf) {
      EXPECT_LT(window.score, -1e37f);
    } else {
      const float divisor = CtcKeywordSpotter::scoredTokenCount(ids) == 0 ? 1.0f : scored;
      EXPECT_EQ(window.score, best[rows].score / divisor);
      if (best[rows].places.size() == 1) {
        EXPECT_EQ(window.startFrame, best[rows].places.begin()->first);
        EXPECT_EQ(window.endFrame, best[rows].places.begin()->second);
      }
    }

    // Detections: local peaks of the per-token score over end rows, else the
    // first best, at or above the threshold.
    const float threshold = -3.0f;
    std::vector<Candidate> expected;
    if (rows >= n) {
      const auto e = [&](std::size_t t) {
        return t < n || t > rows || best[t].score == -kInf ? std::numeric_limits<float>::lowest()
                                                           : best[t].score / scored;
      };
      const auto tables = CtcKeywordSpotter::alignmentTables(m, ids);
      const auto place = [&](std::size_t t) { return Candidate{e(t), tables.start[t][n], tables.end[t][n]}; };
      for (std::size_t t = n; t <= rows; ++t) {
        if (e(t - 1) <= e(t) && e(t + 1) < e(t) && e(t) >= threshold) expected.push_back(place(t));
      }
      if (expected.empty()) {
        std::size_t first = n;
        for (std::size_t t = n; t <= rows; ++t) {
          if (e(t) > e(first)) first = t;
        }
        if (e(first) >= threshold) expected.push_back(place(first));
      }
    }
    EXPECT_EQ(CtcKeywordSpotter::findDetections(m, ids, threshold), expected);
  }
  EXPECT_GT(framesChecked, 100) << "too few unique alignments to check places";
}

TEST(CtcAlignment, MergesOverlappingCandidates) {
  struct Case {
    std::vector<Candidate> in;
    std::vector<Candidate> out;
  };
  const std::vector<Case> cases = {
      {{{-3, 10, 20}, {-2, 18, 30}}, {{-2, 18, 30}}},
      {{{-2, 10, 20}, {-3, 20, 25}}, {{-2, 10, 25}}},
      {{{-2, 10, 20}, {-2, 15, 18}}, {{-2, 10, 20}}},  // a tie keeps the first start
      {{{-2, 10, 20}, {-1, 21, 25}}, {{-2, 10, 20}, {-1, 21, 25}}},
      {{{-1, 30, 35}, {-5, 0, 5}, {-4, 4, 8}}, {{-4, 4, 8}, {-1, 30, 35}}},  // sorted by start first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CtcKeywordSpotter::mergeOverlapping(CtcKeywordSpotter::sortByStartFrame(c.in)), c.out);
  }
  // The sort keeps the order of equal starts.
  EXPECT_THAT(CtcKeywordSpotter::sortByStartFrame({{-1, 5, 6}, {-2, 1, 2}, {-3, 5, 9}}),
              ElementsAre(Candidate{-2, 1, 2}, Candidate{-1, 5, 6}, Candidate{-3, 5, 9}));
}

TEST(CtcAlignment, TermLoopThresholdsAndSkips) {
  // Columns 1...7 each hold −13.5 in one row and column 8 holds −15.5: a term
  // of those ids scores that much per token wherever it aligns.
  LogProbMatrix m = matrix(12, 9, -40.0f, {{8, 8, -15.5f}});
  for (std::size_t c = 1; c <= 7; ++c) m[c][c] = -13.5f;
  const CustomVocabularyContext vocabulary = vocabularyOf({
      term("three", Ids{1, 2, 3}), term("seven", Ids{1, 2, 3, 4, 5, 6, 7}), term("low", Ids{8}),
      term("ab", Ids{1}),                                  // too short
      term("empty", Ids{}, Ids{1, 2}),                     // an empty CTC list does not fall back
      term("recognizer", std::nullopt, Ids{1, 2}),         // without CTC ids the recognizer's are used
      term("nothing", std::nullopt), term("far", Ids{9}),  // a column past the row: never found
  });
  testsupport::LogCapture log;
  const CtcKeywordSpotter debugSpotter(defaultModels(), 1024, {.debugMode = true});
  const auto found = [&](std::optional<float> minScore) {
    std::vector<std::string> texts;
    for (const auto& d : debugSpotter.spotKeywords(m, 0.04, vocabulary, minScore).detections) {
      texts.push_back(d.term.text());
    }
    return texts;
  };
  EXPECT_THAT(found(std::nullopt), ElementsAre("three", "seven", "recognizer"));  // −15 for every term
  EXPECT_THAT(found(-10.0f), ElementsAre("seven"));                               // −10, and −14 for seven tokens
  EXPECT_THAT(found(-13.5f), ElementsAre("three", "seven", "recognizer"));
  EXPECT_THAT(found(-16.0f), ElementsAre("three", "seven", "low", "recognizer"));
  EXPECT_THAT(log.messages("CtcKeywordSpotter"), Contains("  Skipping 'ab': too short (2 < 3 chars)"));

  const auto result = spotter().spotKeywords(m, 0.04, vocabulary, std::nullopt);
  ASSERT_EQ(result.detections.size(), 3u);
  const auto& three = result.detections[0];
  EXPECT_EQ(three.startFrame, 1);
  EXPECT_EQ(three.endFrame, 4);
  EXPECT_FLOAT_EQ(three.score, -13.5f);
  EXPECT_EQ(three.totalFrames, 12);
  EXPECT_DOUBLE_EQ(three.startTime, 0.04);
  EXPECT_DOUBLE_EQ(three.endTime, 0.16);
  EXPECT_EQ(result.totalFrames, 12);
  EXPECT_EQ(result.frameDuration, 0.04);

  const auto none = spotter().spotKeywords(LogProbMatrix{}, 0.08, vocabulary);
  EXPECT_TRUE(none.detections.empty());
  EXPECT_EQ(none.totalFrames, 0);
  EXPECT_EQ(none.frameDuration, 0.08);
}

TEST(CtcAlignment, WildcardsCostNothingAndDoNotCount) {
  const LogProbMatrix m = matrix(6, 3, -2.0f, {{2, 1, -0.5f}, {4, 2, -1.0f}});
  struct Case {
    Ids ids;
    float score;
  };
  const std::vector<Case> cases = {
      {{1, -1, 2}, -0.75f},  // two scored tokens
      {{-1, 1}, -0.5f},
      {{-1}, 0.0f},  // only wildcards: divided by 1
      {{-1, -1}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_FLOAT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, c.ids, 0, 6).score, c.score);
    const auto detections = CtcKeywordSpotter::findDetections(m, c.ids, -15.0f);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_FLOAT_EQ(detections[0].score, c.score);
  }
}

TEST(CtcAlignment, WindowScoreRanges) {
  const LogProbMatrix m = matrix(10, 3, -1.0f, {{6, 1, -0.1f}});
  using W = CtcKeywordSpotter::WindowScore;
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{1}, -5, 40), (W{6, 7, -0.1f}));  // clamped to the rows
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{1}, 2, 5), (W{2, 3, -1.0f}));    // the first best row
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{1, 2, 0}, 8, 10), (W{8, 8, -kInf}));
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{}, 0, 10), (W{0, 0, -kInf}));
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{1}, 12, 20), (W{12, 12, -kInf}));  // past the last row
  EXPECT_EQ(CtcKeywordSpotter::windowAlignmentScore(m, Ids{1}, 5, 5), (W{5, 5, -kInf}));
}

TEST(CtcAlignment, LogSoftmaxPerRow) {
  const LogProbMatrix logits = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
  const auto plain = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 0.0f);
  const float sum = std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f));
  EXPECT_NEAR(plain[0][0], 1.0f - sum, 1e-6);
  EXPECT_NEAR(plain[0][2], 3.0f - sum, 1e-6);
  EXPECT_TRUE(plain[1].empty());
  EXPECT_NEAR(plain[2][1], std::log(0.5f), 1e-6);

  // Temperature divides before the softmax; the bias lowers the blank after it.
  const auto tuned = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 2.0f, 0.5f);
  const float halfSum = std::log(std::exp(0.5f) + std::exp(1.0f) + std::exp(1.5f));
  EXPECT_NEAR(tuned[0][0], 0.5f - halfSum, 1e-6);
  EXPECT_NEAR(tuned[0][2], 1.5f - halfSum - 0.5f, 1e-6);
  EXPECT_NEAR(tuned[2][1], std::log(0.5f), 1e-6);  // blank id past this row: no bias
}
