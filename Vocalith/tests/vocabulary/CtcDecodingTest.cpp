// The CTC decoders: the prefix beam search against a brute-force sum over
// every path, its language model at word boundaries, the decisions on
// malformed input, the greedy decoder and the multi-array forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "mlrt/MultiArray.hpp"
#include "vocalith/vocabulary/CtcDecoding.hpp"

using namespace vocalith;
using Rows = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Rows of log-probabilities that put nearly everything on one id per frame.
Rows peaked(const Ids& best, std::size_t width) {
  Rows rows;
  for (std::int64_t id : best) {
    std::vector<float> row(width, std::log(0.001f));
    row[static_cast<std::size_t>(id)] = std::log(1.0f - 0.001f * static_cast<float>(width - 1));
    rows.push_back(row);
  }
  return rows;
}

// Every path's probability summed per collapsed sequence (repeats merged,
// blanks removed), in double precision.
std::map<Ids, double> collapsedSums(const Rows& rows, std::int64_t blank) {
  std::map<Ids, double> sums;
  const std::size_t width = rows.front().size();
  std::vector<std::size_t> path(rows.size(), 0);
  for (;;) {
    double logProb = 0;
    Ids collapsed;
    std::int64_t previous = -1;
    for (std::size_t t = 0; t < rows.size(); ++t) {
      const auto id = static_cast<std::int64_t>(path[t]);
      logProb += rows[t][path[t]];
      if (id != blank && id != previous) collapsed.push_back(id);
      previous = id;
    }
    sums[collapsed] += std::exp(logProb);
    std::size_t t = 0;
    while (t < path.size() && ++path[t] == width) path[t++] = 0;
    if (t == path.size()) break;
  }
  return sums;
}

// One character per id, so a text names its ids.
CtcVocabulary letters(std::size_t width) {
  CtcVocabulary v;
  for (std::size_t i = 0; i < width; ++i) v[static_cast<std::int64_t>(i)] = std::string(1, static_cast<char>('a' + i));
  return v;
}

}  // namespace

TEST(CtcPrefixBeamSearch, AgreesWithTheSumOverEveryPath) {
  std::mt19937 random(99);
  std::normal_distribution<float> logit(0.0f, 2.0f);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t frames = 1 + random() % 6;
    const std::size_t width = 2 + random() % 3;
    const auto blank = static_cast<std::int64_t>(random() % width);
    Rows rows(frames, std::vector<float>(width));
    for (auto& row : rows) {
      float sum = 0;
      for (float& v : row) sum += std::exp(v = logit(random));
      for (float& v : row) v -= std::log(sum);
    }
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << frames << "x" << width << ", blank " << blank);
    const auto sums = collapsedSums(rows, blank);
    const auto best =
        std::max_element(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto beams =
        ctcPrefixBeams(rows, letters(width), nullptr, 4096, blank, static_cast<std::int64_t>(width), 0.0f, 0.0f);
    ASSERT_FALSE(beams.empty());
    EXPECT_EQ(beams.front().prefix, best->first);
    EXPECT_NEAR(beams.front().total(), std::log(best->second), 1e-4);
    // Every surviving prefix carries its own exact total (a prefix no path
    // can say carries −∞).
    for (const CtcBeam& beam : beams) {
      const auto sum = sums.find(beam.prefix);
      if (sum == sums.end()) {
        EXPECT_EQ(beam.total(), -kInfinity);
      } else {
        EXPECT_NEAR(beam.total(), std::log(sum->second), 1e-4);
      }
    }
  }
}

TEST(CtcPrefixBeamSearch, CollapsesRepeatsOnlyAcrossBlanks) {
  const CtcVocabulary v = {{0, "a"}};
  // a, a, blank, a → [a, a]; a, a → [a].
  EXPECT_EQ(ctcPrefixBeamSearch(peaked({0, 0, 1, 0}, 2), v, nullptr, 8, 1, 8, 0, 0), "aa");
  EXPECT_EQ(ctcPrefixBeamSearch(peaked({0, 0}, 2), v, nullptr, 8, 1, 8, 0, 0), "a");
  const CtcVocabulary pieces = {{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}};
  EXPECT_EQ(ctcPrefixBeamSearch(peaked({0, 3, 1, 1, 3, 2}, 4), pieces, nullptr, 8, 3, 8, 0, 0), "hello world");
}

TEST(CtcPrefixBeamSearch, DecisionsOnMalformedInput) {
  const CtcVocabulary v = {{0, "a"}, {1, "b"}};
  const Rows rows = peaked({0, 2, 1}, 3);
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, nullptr, 0, 2, 8, 0, 0), "");   // no beams are kept
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, nullptr, -3, 2, 8, 0, 0), "");  // a negative width acts as 0
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, nullptr, 8, 2, -1, 0, 0), "");  // no candidates: only blanks
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, nullptr, 8, 2, 1, 0, 0), "ab");
  EXPECT_EQ(ctcPrefixBeamSearch(Rows{}, v, nullptr, 8, 2, 8, 0, 0), "");
  EXPECT_EQ(ctcPrefixBeamSearch(Rows{{}}, v, nullptr, 8, 2, 8, 0, 0), "");

  // A blank id outside the rows: no blank path, so repeats always merge.
  const auto noBlank = ctcPrefixBeams(peaked({0, 0, 1}, 2), v, nullptr, 8, 7, 8, 0, 0);
  EXPECT_EQ(noBlank.front().prefix, (Ids{0, 1}));
  for (const CtcBeam& beam : noBlank) EXPECT_EQ(beam.pBlank, -kInfinity);

  // A row narrower than the first: its missing values count as −∞, so id 1
  // cannot be said in the second frame.
  const Rows ragged = {
      {std::log(0.1f), std::log(0.8f), std::log(0.1f)}, {0.0f}, {std::log(0.1f), std::log(0.8f), std::log(0.1f)}};
  for (const CtcBeam& beam : ctcPrefixBeams(ragged, v, nullptr, 64, 2, 8, 0, 0)) {
    EXPECT_TRUE(std::isfinite(beam.total()) || beam.total() == -kInfinity);
  }
  EXPECT_EQ(ctcPrefixBeamSearch(ragged, v, nullptr, 64, 2, 8, 0, 0), "bab");
}

TEST(CtcPrefixBeamSearch, LanguageModelAtWordBoundaries) {
  const CtcVocabulary v = {{0, "\u2581the"}, {1, "\u2581cat"}, {2, "\u2581cap"}, {3, "s"}};
  // "the", then "cap" a little ahead of "cat" in the audio.
  Rows rows = peaked({0, 4}, 5);
  rows.push_back({std::log(0.01f), std::log(0.44f), std::log(0.53f), std::log(0.01f), std::log(0.01f)});
  rows.push_back(peaked({4}, 5).front());
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, nullptr, 8, 4, 8, 1.0f, 0.0f), "the cap");

  ARPALanguageModel lm;
  lm.unigrams = {{"the", {-1.0f, -0.5f}}, {"cat", {-2.0f, 0.0f}}, {"cap", {-2.0f, 0.0f}}};
  lm.bigrams = {{"the", {{"cat", {-0.1f, 0.0f}}}}};
  // "cat" is the last, unfinished word: it is scored at the end, after "the".
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, &lm, 8, 4, 8, 1.0f, 0.0f), "the cat");
  const auto beams = ctcPrefixBeams(rows, v, &lm, 8, 4, 8, 1.0f, 0.5f);
  // the (no previous word) + cat after the: two words, each with the bonus.
  EXPECT_FLOAT_EQ(beams.front().lmScore, (0.5f - 1.0f) + (0.5f - 0.1f));
  EXPECT_EQ(beams.front().prevWord, "the");
  EXPECT_EQ(beams.front().wordPieces, (std::vector<std::string>{"cat"}));
  // Without the bigram the back-off and unigram decide: both words cost the same.
  lm.bigrams.clear();
  const auto fallback = ctcPrefixBeams(rows, v, &lm, 8, 4, 8, 1.0f, 0.0f);
  EXPECT_FLOAT_EQ(fallback.front().lmScore, -1.0f + (-0.5f - 2.0f));
  EXPECT_EQ(ctcPrefixBeamSearch(rows, v, &lm, 8, 4, 8, 1.0f, 0.0f), "the cap");
}

TEST(CtcGreedyDecode, BestIdPerFrame) {
  const CtcVocabulary v = {{3, "\u2581x"}, {5, "y"}};
  EXPECT_EQ(ctcGreedyDecode(peaked({3, 3, 0, 3, 5}, 6), v, 0), "x xy");  // the ids 3, 3, 5
  // An empty row is passed over without ending a repeat.
  Rows rows = peaked({3}, 6);
  rows.push_back({});
  rows.push_back(peaked({3}, 6).front());
  EXPECT_EQ(ctcGreedyDecode(rows, v, 0), "x");
  EXPECT_EQ(tokensToText({3, 9, 5, 3}, {{3, "\u2581a\t"}, {5, "\u2581\u2581b\n"}}), "a\t  b\n a");
}

TEST(CtcDecodingArrays, ReadTheSameAsRows) {
  const Rows rows = peaked({0, 2, 1, 1, 2, 0}, 3);
  const CtcVocabulary v = {{0, "\u2581a"}, {1, "b"}};
  auto array = mlrt::MultiArray::make({1, 6, 3}, mlrt::DataType::float32);
  for (std::int64_t t = 0; t < 6; ++t) {
    for (std::int64_t c = 0; c < 3; ++c) array->setValue({0, t, c}, rows[t][c]);
  }
  EXPECT_EQ(ctcPrefixBeamSearch(*array, v, nullptr, 8, 2, 8, 0, 0),
            ctcPrefixBeamSearch(rows, v, nullptr, 8, 2, 8, 0, 0));
  EXPECT_EQ(ctcGreedyDecode(*array, v, 2), "ab a");
  auto half = mlrt::MultiArray::make({1, 6, 3}, mlrt::DataType::float16);
  half->copyFrom(*array);
  EXPECT_EQ(ctcGreedyDecode(*half, v, 2), "ab a");
  EXPECT_EQ(ctcGreedyDecode(*mlrt::MultiArray::make({6, 3}, mlrt::DataType::float32), v, 2), "");
}
