// scaled_dot_product_attention, einsum, conv_transpose and linear_activation
// against the reference, and the arguments they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ReferenceCases.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "ops/AttentionKernel.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

// Fills the tensor with 0.5. The element count is the product of the dimensions, so a single 0
// among them gives a tensor without elements, which EmptyDimensions relies on.
Tensor zeros(Shape shape, ScalarType type = ScalarType::fp32) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return Tensor::floats(std::vector<float>(static_cast<std::size_t>(n), 0.5f), std::move(shape), type);
}

// Each way the processor can run attention: its own kernels and the matrix
// products that other processors go through.
struct AttentionPath {
  std::string name;
  // Null stands for the matrix products, which need no kernel.
  const detail::AttentionKernel* kernel;
};

// The matrix products come first and are there on every processor. A kernel is added only when its
// function returns one, so a processor with neither still tests one path.
std::vector<AttentionPath> attentionPaths() {
  std::vector<AttentionPath> paths = {{"matrix products", nullptr}};
  for (const detail::AttentionKernel* k : {detail::avx512AttentionKernel(), detail::avx2AttentionKernel()})
    if (k) paths.push_back({k->name, k});
  return paths;
}

// Holds the choice of path for a scope. The destructor runs on an early return from a failed
// ASSERT too, so later tests don't inherit the path. It goes back to the best kernel, not to the
// one set before, so nesting two of these would lose the outer choice.
class UseAttentionPath {
 public:
  explicit UseAttentionPath(const detail::AttentionKernel* kernel) { detail::useAttentionKernel(kernel); }
  ~UseAttentionPath() { detail::useBestAttentionKernel(); }
  // A copy would put the best kernel back at its own end, while the first object's scope still
  // counts on its path.
  UseAttentionPath(const UseAttentionPath&) = delete;
  UseAttentionPath& operator=(const UseAttentionPath&) = delete;
};

// Past the small reference cases: queries over several tiles, keys and
// values shared across the leading dimension, a Boolean mask of [L, S] with
// one row that masks every key (NaN, as the softmax of nothing is).
void expectTiledBroadcastAndMaskedRows() {
  // The four sizes differ, so an implementation that swaps two of them reads or writes the wrong
  // elements and shows up in the comparison.
  const std::int64_t L = 100, S = 77, E = 40, Ev = 70;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  const auto randoms = [&](std::int64_t n) {
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& x : values) x = normal(rng);
    return values;
  };
  // Queries have 2 * 3 blocks, keys and values only 3, which both leading entries share.
  const auto q = randoms(2 * 3 * L * E), k = randoms(3 * S * E), v = randoms(3 * S * Ev);
  std::vector<std::int32_t> keep(static_cast<std::size_t>(L * S));
  // Besides row 5, about a quarter of the keys are masked, shifted from row to row: row 0 drops
  // keys 0, 4, 8 and so on, row 1 drops 1, 5, 9.
  for (std::int64_t r = 0; r < L; ++r)
    for (std::int64_t j = 0; j < S; ++j) keep[static_cast<std::size_t>(r * S + j)] = r != 5 && (r * 7 + j) % 4 != 0;
  // The key spells the shared dimension out as 1 and the value leaves it out, so both forms of
  // broadcasting against the query's {2, 3} are taken.
  const auto out =
      runOperation("scaled_dot_product_attention", {{{"query", Tensor::floats(q, {2, 3, L, E})},
                                                     {"key", Tensor::floats(k, {1, 3, S, E})},
                                                     {"value", Tensor::floats(v, {3, S, Ev})},
                                                     {"attn_mask", Tensor(ScalarType::boolean, {L, S}, keep)}}});
  ASSERT_EQ(out[0]->shape(), (Shape{2, 3, L, Ev}));
  const auto got = out[0]->toFloats();
  const double scale = 1.0 / std::sqrt(static_cast<double>(E));
  // Here b counts the blocks of both leading dimensions in order, and b % 3 finds the shared keys
  // and values: block 4 is entry 1 of each dimension and reads key block 1.
  for (std::int64_t b = 0; b < 6; ++b)
    for (std::int64_t r = 0; r < L; ++r) {
      const float* qr = q.data() + (b * L + r) * E;
      const float* kb = k.data() + b % 3 * S * E;
      const float* vb = v.data() + b % 3 * S * Ev;
      std::vector<double> w(static_cast<std::size_t>(S), 0.0);
      double highest = -INFINITY, sum = 0;
      for (std::int64_t j = 0; j < S; ++j) {
        // A masked key must not take part in the maximum, or the kept weights would be scaled by a
        // score that isn't among them.
        if (!keep[static_cast<std::size_t>(r * S + j)]) continue;
        double dot = 0;
        for (std::int64_t e = 0; e < E; ++e) dot += static_cast<double>(qr[e]) * kb[j * E + e];
        w[static_cast<std::size_t>(j)] = dot * scale;
        highest = std::max(highest, dot * scale);
      }
      // Taking off the highest score makes the largest exponent 0, so no weight overflows and the
      // sum is at least 1 in a row that keeps a key. The factor cancels in the division by the
      // sum.
      for (std::int64_t j = 0; j < S; ++j)
        if (keep[static_cast<std::size_t>(r * S + j)])
          sum += w[static_cast<std::size_t>(j)] = std::exp(w[static_cast<std::size_t>(j)] - highest);
        else
          w[static_cast<std::size_t>(j)] = 0;
      for (std::int64_t i = 0; i < Ev; ++i) {
        const float value = got[static_cast<std::size_t>((b * L + r) * Ev + i)];
        // With every key masked the sum is 0, so this row is checked for NaN and leaves before the
        // division.
        if (r == 5) {
          ASSERT_TRUE(std::isnan(value)) << "batch " << b << " column " << i;
          continue;
        }
        double expected = 0;
        for (std::int64_t j = 0; j < S; ++j) expected += w[static_cast<std::size_t>(j)] * vb[j * Ev + i];
        ASSERT_NEAR(value, expected / sum, 1e-4) << "batch " << b << " row " << r << " column " << i;
      }
    }
}

TEST(AttentionOps, EachPathMatchesTheReference) {
  // The reference cases and the larger one run again on each path, and the trace names the path
  // that failed.
  for (const auto& path : attentionPaths()) {
    SCOPED_TRACE(path.name);
    UseAttentionPath use(path.kernel);
    testing::expectFamilyMatchesReference("attention");
    expectTiledBroadcastAndMaskedRows();
  }
}

// Scores, a softmax and the weighted values between the transposes that
// split the heads and join them again: the load fuses them into one attention
// operation that reads q, k and v where they lie, on each path.
void expectFusedChain(std::int64_t L, std::int64_t heads, std::int64_t E) {
  SCOPED_TRACE(std::to_string(L) + " frames, " + std::to_string(heads) + " heads of " + std::to_string(E));
  const Shape shape{1, L, heads, E};
  const auto q = testing::randomValues(static_cast<std::size_t>(L * heads * E), 41);
  const auto k = testing::randomValues(q.size(), 42), v = testing::randomValues(q.size(), 43);
  testing::TempDir dir;
  BundleWriter w;
  // Swaps frames and heads, giving {1, heads, L, E}, so that the products below run per head.
  auto qt = w.op("transpose", {{"x", w.input("q", ScalarType::fp32, shape)}, {"perm", {0, 2, 1, 3}}}, "qt");
  // This permutation also puts E before the frames, so the keys arrive already transposed and qt
  // times kt is {1, heads, L, L}.
  auto kt = w.op("transpose", {{"x", w.input("k", ScalarType::fp32, shape)}, {"perm", {0, 2, 3, 1}}}, "kt");
  auto vt = w.op("transpose", {{"x", w.input("v", ScalarType::fp32, shape)}, {"perm", {0, 2, 1, 3}}}, "vt");
  // The factor is a plain constant of the graph, not 1 / sqrt(E): for E = 128 that would be about
  // 0.088. An attention operation that assumed the usual scale would miss the expected values.
  auto scores = w.op("mul", {{"x", w.op("matmul", {{"x", qt}, {"y", kt}}, "scores")}, {"y", 0.2f}}, "scaled");
  auto context = w.op("matmul", {{"x", w.op("softmax", {{"x", scores}, {"axis", -1}}, "weights")}, {"y", vt}}, "ctx");
  // Swapping axes 1 and 2 undoes itself, so the result is laid out like the inputs and the same
  // index function serves for both.
  w.output(w.op("transpose", {{"x", context}, {"perm", {0, 2, 1, 3}}}, "out"));
  // Loaded once, before any path is set; the loop below switches paths between predictions of the
  // same model.
  auto model = testing::writeAndLoad(w, dir);
  std::map<std::string, FeatureValue> features{
      {"q", testing::floatArray(shape, q)}, {"k", testing::floatArray(shape, k)}, {"v", testing::floatArray(shape, v)}};
  // Position of element e of head h in frame t, in the layout before the transposes. With 2 heads
  // of 24, at(3, 1, 5) is (3 * 2 + 1) * 24 + 5 = 173, and the next frame of that head starts 48
  // values on.
  const auto at = [&](std::int64_t t, std::int64_t h, std::int64_t e) {
    return static_cast<std::size_t>((t * heads + h) * E + e);
  };
  for (const auto& path : attentionPaths()) {
    SCOPED_TRACE(path.name);
    UseAttentionPath use(path.kernel);
    const auto out = model->prediction(DictionaryFeatureProvider(features))->multiArray("out");
    ASSERT_EQ(out->shape(), shape);
    const auto got = out->toFloats();
    for (std::int64_t h = 0; h < heads; ++h)
      for (std::int64_t r = 0; r < L; ++r) {
        std::vector<double> weights(static_cast<std::size_t>(L));
        double highest = -INFINITY, sum = 0;
        for (std::int64_t s = 0; s < L; ++s) {
          double dot = 0;
          for (std::int64_t e = 0; e < E; ++e) dot += static_cast<double>(q[at(r, h, e)]) * k[at(s, h, e)];
          // The inner assignment stores the scaled score while the maximum is taken; the next loop
          // needs both.
          highest = std::max(highest, weights[static_cast<std::size_t>(s)] = 0.2 * dot);
        }
        for (double& x : weights) sum += x = std::exp(x - highest);
        for (std::int64_t c = 0; c < E; ++c) {
          double expected = 0;
          for (std::int64_t s = 0; s < L; ++s) expected += weights[static_cast<std::size_t>(s)] * v[at(s, h, c)];
          ASSERT_NEAR(got[at(r, h, c)], expected / sum, 1e-5) << "head " << h << " row " << r << " column " << c;
        }
      }
  }
}

TEST(AttentionOps, FusedChainReadsTheHeadsWhereTheyLieOnEachPath) {
  // These values span 30 * 2 * 24 floats, or 5,760 bytes, against 100 * 8 * 128 floats, or 409,600
  // bytes, in the second call.
  expectFusedChain(30, 2, 24);
  // Values whose rows, a frame apart, span hundreds of kilobytes: gathered
  // side by side first.
  expectFusedChain(100, 8, 128);
}

// A mask of [L, 1] is one value per query across all its keys: added, it
// leaves the softmax as it was; Boolean, a false row masks every key.
TEST(AttentionOps, MaskBroadcastAcrossKeys) {
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  const auto randoms = [&](std::size_t n) {
    std::vector<float> values(n);
    for (float& x : values) x = normal(rng);
    return values;
  };
  const Tensor q = Tensor::floats(randoms(2 * 5 * 8), {2, 5, 8}), k = Tensor::floats(randoms(2 * 7 * 8), {2, 7, 8}),
               v = Tensor::floats(randoms(2 * 7 * 6), {2, 7, 6});
  for (const auto& path : attentionPaths()) {
    SCOPED_TRACE(path.name);
    UseAttentionPath use(path.kernel);
    // The unmasked result of the same path is the yardstick, so this test compares a path with
    // itself and leaves correctness to the tests above.
    const auto plain = runOperation("scaled_dot_product_attention", {{{"query", q}, {"key", k}, {"value", v}}});
    // A constant c added to a row multiplies each of its weights by e^c before normalising, and
    // the sum by the same factor, so even -40 cancels out.
    const auto added = runOperation(
        "scaled_dot_product_attention",
        {{{"query", q}, {"key", k}, {"value", v}, {"attn_mask", Tensor::floats({3, -2, 0.5f, 9, -40}, {5, 1})}}});
    const auto kept =
        runOperation("scaled_dot_product_attention",
                     {{{"query", q},
                       {"key", k},
                       {"value", v},
                       {"attn_mask", Tensor(ScalarType::boolean, {5, 1}, std::vector<std::int32_t>{1, 1, 0, 1, 1})}}});
    const auto expected = plain[0]->toFloats(), withAdded = added[0]->toFloats(), withKept = kept[0]->toFloats();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The tolerance is wider than for the Boolean mask because adding values such as -40 rounds
      // the scores.
      EXPECT_NEAR(withAdded[i], expected[i], 1e-5) << i;
      // Each output row has 6 values and each batch 5 rows, so i / 6 % 5 is the query: elements 12
      // to 17 and 42 to 47 belong to query 2, whose mask is false.
      if (i / 6 % 5 == 2)
        EXPECT_TRUE(std::isnan(withKept[i])) << i;
      else
        EXPECT_NEAR(withKept[i], expected[i], 1e-6) << i;
    }
  }
}

TEST(AttentionOps, EmptyDimensions) {
  // No queries: an empty result; no keys: nothing to attend to, zeros.
  auto rows = runOperation("scaled_dot_product_attention",
                           {{{"query", zeros({2, 0, 4})}, {"key", zeros({2, 3, 4})}, {"value", zeros({2, 3, 5})}}});
  EXPECT_EQ(rows[0]->shape(), (Shape{2, 0, 5}));
  // The summed letter j has size 0, so each of the 3 * 2 results is a sum of no terms.
  auto sum = runOperation("einsum", {{{"a", zeros({3, 0})}, {"b", zeros({0, 2})}},
                                     {{"values", std::vector<Var>{{"a"}, {"b"}}}, {"equation", "ij,jk->ik"}}});
  EXPECT_EQ(sum[0]->shape(), (Shape{3, 2}));
  EXPECT_EQ(sum[0]->toFloats(), std::vector<float>(6, 0.0f));
}

TEST(AttentionOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  // Among the less obvious ones: the mask has 4 rows for 2 queries, where only 2 or 1 would
  // broadcast; "ij,jk->ik" names two operands but gets one; and the last output_shape asks for 3
  // channels where the weight's second dimension is 2.
  const std::vector<Case> cases = {
      {"scaled_dot_product_attention",
       {{{"query", zeros({1, 2, 4})}, {"key", zeros({1, 3, 5})}, {"value", zeros({1, 3, 4})}}},
       "does not fit query"},
      {"scaled_dot_product_attention",
       {{{"query", zeros({1, 2, 4})},
         {"key", zeros({1, 3, 4})},
         {"value", zeros({1, 3, 4})},
         {"attn_mask", zeros({4, 3})}}},
       "does not broadcast"},
      {"einsum",
       {{{"a", zeros({2, 2})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ii->i"}}},
       "repeats a letter"},
      {"einsum",
       {{{"a", zeros({2, 3})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ij,jk->ik"}}},
       "operands"},
      {"einsum",
       {{{"a", zeros({2, 3})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ij->ik"}}},
       "output letter 'k'"},
      {"conv_transpose", {{{"x", zeros({1, 4, 5})}, {"weight", zeros({3, 2, 3})}}}, "does not fit input"},
      {"conv_transpose",
       {{{"x", zeros({1, 4, 5})}, {"weight", zeros({4, 2, 3})}}, {{"pad_type", "wide"}}},
       "unknown pad_type"},
      {"conv_transpose",
       {{{"x", zeros({1, 4, 5})}, {"weight", zeros({4, 2, 3})}}, {{"output_shape", {1, 3, 9}}}},
       "does not fit the batch"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
    // The message must also name the operation, so that a failure in a large model can be traced
    // to it.
    EXPECT_NE(error.find(c.op), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace mlrt
