// Every version of the attention kernel this processor runs, against
// attention worked out in double: shapes that fill the register blocks
// exactly and ones that leave a remainder in each of them, masked scores and
// scores far from zero.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/AttentionKernel.hpp"

namespace mlrt::detail {
namespace {

struct Shape4 {
  std::int64_t rows, S, E, Ev;
  float magnitude;  // of the queries: large ones give scores in the hundreds
  bool masked;      // some scores -inf, and every score of row 1
};

std::vector<float> randoms(std::int64_t n, float magnitude, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, magnitude);
  std::vector<float> values(static_cast<std::size_t>(n));
  for (float& x : values) x = normal(rng);
  return values;
}

void expectMatches(const AttentionKernel& kernel, const Shape4& c) {
  SCOPED_TRACE(std::string(kernel.name) + " rows " + std::to_string(c.rows) + " S " + std::to_string(c.S) + " E " +
               std::to_string(c.E) + " Ev " + std::to_string(c.Ev));
  std::mt19937 rng(static_cast<unsigned>(c.rows * 1000 + c.S * 10 + c.E));
  const auto q = randoms(c.rows * c.E, c.magnitude, rng);
  const auto k = randoms(c.S * c.E, 1.0f, rng);
  const auto v = randoms(c.S * c.Ev, 1.0f, rng);
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(c.E, 1)));
  const auto maskedOut = [&](std::int64_t r, std::int64_t j) { return c.masked && (r == 1 || (r + j) % 3 == 0); };

  std::vector<float> packed(static_cast<std::size_t>(kernel.packedKeys(c.S, c.E)));
  kernel.packKeys(k.data(), c.E, c.S, c.E, packed.data());
  const std::int64_t ld = kernel.scoreStride(c.S);
  std::vector<float> scores(static_cast<std::size_t>(c.rows * ld));
  std::vector<float> highest(static_cast<std::size_t>(c.rows));
  kernel.scores(q.data(), c.E, c.rows, c.E, packed.data(), c.S, scale, scores.data(), highest.data());
  for (std::int64_t r = 0; r < c.rows; ++r)
    for (std::int64_t j = 0; j < c.S; ++j)
      if (maskedOut(r, j)) scores[static_cast<std::size_t>(r * ld + j)] = -std::numeric_limits<float>::infinity();
  // Values past each row of the output stay untouched. Masked, the kernel
  // finds the rows' largest scores itself.
  std::vector<float> out(static_cast<std::size_t>(c.rows * c.Ev + 1), 7.0f);
  kernel.softmaxValues(scores.data(), c.rows, c.S, c.masked ? nullptr : highest.data(), v.data(), c.Ev, c.Ev,
                       out.data(), c.Ev);
  EXPECT_EQ(out.back(), 7.0f);

  for (std::int64_t r = 0; r < c.rows; ++r) {
    std::vector<double> weights(static_cast<std::size_t>(c.S));
    double highest = -INFINITY;
    for (std::int64_t j = 0; j < c.S; ++j) {
      double dot = 0;
      for (std::int64_t e = 0; e < c.E; ++e)
        dot += static_cast<double>(q[static_cast<std::size_t>(r * c.E + e)]) * k[static_cast<std::size_t>(j * c.E + e)];
      weights[static_cast<std::size_t>(j)] = maskedOut(r, j) ? -INFINITY : dot * scale;
      highest = std::max(highest, weights[static_cast<std::size_t>(j)]);
    }
    double sum = 0;
    for (double& w : weights) sum += w = std::exp(w - highest);
    for (std::int64_t i = 0; i < c.Ev; ++i) {
      const float got = out[static_cast<std::size_t>(r * c.Ev + i)];
      if (c.masked && r == 1) {
        EXPECT_TRUE(std::isnan(got)) << "row " << r << " column " << i;
        continue;
      }
      double expected = 0;
      for (std::int64_t j = 0; j < c.S; ++j)
        expected += weights[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>(j * c.Ev + i)];
      expected /= sum;
      ASSERT_NEAR(got, expected, 1e-4 * (1 + std::abs(expected))) << "row " << r << " column " << i;
    }
  }
}

TEST(AttentionKernel, EveryVersionMatchesAttentionInDouble) {
  std::vector<const AttentionKernel*> kernels;
  for (const AttentionKernel* k : {avx512AttentionKernel(), avx2AttentionKernel()})
    if (k) kernels.push_back(k);
  if (kernels.empty()) GTEST_SKIP() << "the processor has neither AVX-512 nor AVX2 with FMA";
  const std::vector<Shape4> cases = {
      {12, 32, 64, 64, 1.0f, false},                                   // whole blocks
      {24, 64, 128, 128, 1.0f, false},                                 // several of them
      {13, 33, 17, 70, 1.0f, false},                                   // one past a block everywhere, odd widths
      {1, 1, 1, 1, 1.0f, false},                                       // a single key and value
      {7, 200, 64, 9, 1.0f, true},                                     // masked, a row without keys
      {5, 40, 3, 16, 1.0f, true},      {6, 50, 64, 64, 30.0f, false},  // scores far beyond e^x's range
      {4, 9, 0, 5, 1.0f, false},                                       // no query width: every key weighs the same
  };
  for (const AttentionKernel* kernel : kernels)
    for (const auto& c : cases) expectMatches(*kernel, c);
}

}  // namespace
}  // namespace mlrt::detail
