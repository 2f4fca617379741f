// Kernels on tensors large enough to be split across the runtime's threads
// even where one element costs only an add (over half a million elements),
// with sizes that do not divide evenly into the ranges, rows or tiles they
// are cut into, checked against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// The name does triple duty in run(): it is the operation's argument name, the program input's
// name and the feature key. The values lie in row-major order, as many as count(shape) gives.
struct Input {
  std::string name;
  Shape shape;
  std::vector<float> values;
};

// One operation over float inputs, run through a written and loaded bundle.
MultiArrayPtr run(const std::string& type, const std::vector<Input>& inputs, Args literals) {
  // The folder has to outlive the load and the prediction, which share the return statement below;
  // it goes out of scope only after the result has been taken.
  TempDir dir;
  BundleWriter w;
  Args args;
  std::map<std::string, FeatureValue> features;
  for (const auto& in : inputs) {
    args.emplace_back(in.name, w.input(in.name, ScalarType::fp32, in.shape));
    features[in.name] = testing::floatArray(in.shape, in.values);
  }
  // The literals arrive by value, so they can be moved out of here. They follow the tensor inputs
  // in the argument list.
  for (auto& a : literals) args.push_back(std::move(a));
  // The operation is named "out", and the lookup of the prediction's result below relies on that
  // same name.
  w.output(w.op(type, args, "out"));
  return testing::writeAndLoad(w, dir)->prediction(DictionaryFeatureProvider(features))->multiArray("out");
}

// An empty shape gives 1, the element count of a scalar, and a zero dimension gives 0.
std::int64_t count(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// The tolerance is relative for expected magnitudes above 1 and absolute below: with 1e-5, an
// expected 200 may be off by 0.002, and an expected 0.01 by 0.00001. A tolerance of 0 demands
// equal values.
void expectClose(const MultiArray& got, const Shape& shape, const std::vector<float>& expected,
                 const std::string& label, float tolerance = 1e-5f) {
  // A failed ASSERT returns from this function only, so the calling test goes on to its next
  // check. The size check after it keeps the loop from indexing past the end of either vector.
  ASSERT_EQ(got.shape(), shape) << label;
  const auto values = got.toFloats();
  ASSERT_EQ(values.size(), expected.size()) << label;
  int reported = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float e = expected[i];
    // NaN matches only NaN. Infinities are compared with ==, which also checks the sign, because
    // the difference of two equal infinities is NaN and would fail the tolerance test. A NaN or
    // infinity where a finite number was expected fails that test too.
    const bool same =
        std::isnan(e)
            ? std::isnan(values[i])
            : (std::isinf(e) ? values[i] == e : std::fabs(values[i] - e) <= tolerance * std::max(1.0f, std::fabs(e)));
    // The counter moves only on a mismatch, so the first five wrong elements are printed and a
    // wholly wrong tensor does not flood the log.
    if (!same && reported++ < 5)
      ADD_FAILURE() << label << " [" << i << "]: " << values[i] << " where " << e << " was expected";
  }
}

TEST(LargeTensorsTest, BroadcastArithmeticOverEveryLayout) {
  // Broadcast dimensions in the middle and at the end, a scalar, and shapes
  // whose runs do not line up with the ranges the work is split into.
  struct Case {
    std::string label;
    Shape x, y;
  };
  // The outputs all come to 5 * 1301 * 129 = 839,145 elements. In the last case neither operand
  // has the full shape: 645 values meet 1301.
  const std::vector<Case> cases = {
      {"same shape", {5, 1301, 129}, {5, 1301, 129}}, {"row vector", {5, 1301, 129}, {129}},
      {"column", {5, 1301, 129}, {5, 1301, 1}},       {"middle", {5, 1301, 129}, {5, 1, 129}},
      {"scalar first", {1}, {5, 1301, 129}},          {"both broadcast", {5, 1, 129}, {1, 1301, 1}},
  };
  for (const auto& c : cases) {
    const auto xv = testing::randomValues(static_cast<std::size_t>(count(c.x)), 1);
    const auto yv = testing::randomValues(static_cast<std::size_t>(count(c.y)), 2);
    Shape out(3, 1);
    // Reads an operand at an output position. The shape is padded in front with ones to rank 3,
    // and a dimension of size 1 pins its index to 0. For {5, 1301, 1} at (2, 10, 50) the offset is
    // (2 * 1301 + 10) * 1 + 0 = 2612; for {129} at (4, 7, 3) it is 3.
    const auto at = [](const Shape& s, const std::vector<float>& v, std::int64_t i, std::int64_t j, std::int64_t k) {
      // Needs a rank of at most 3, since the subtraction is unsigned and would wrap around.
      Shape full(3 - s.size(), 1);
      full.insert(full.end(), s.begin(), s.end());
      const std::int64_t a = full[0] == 1 ? 0 : i, b = full[1] == 1 ? 0 : j, d = full[2] == 1 ? 0 : k;
      return v[static_cast<std::size_t>((a * full[1] + b) * full[2] + d)];
    };
    // Shapes are aligned at their last dimension, so the single dimension of {129} lands in
    // out[2]. Taking the maximum is enough because paired sizes are either equal or one of them is
    // 1.
    for (const Shape* s : {&c.x, &c.y})
      for (std::size_t d = 0; d < s->size(); ++d) out[3 - s->size() + d] = std::max(out[3 - s->size() + d], (*s)[d]);
    // Despite its name, sum holds the differences x - y. Subtraction depends on the order of the
    // operands, so swapped inputs would show up here though not in the product.
    std::vector<float> sum, product;
    for (std::int64_t i = 0; i < out[0]; ++i)
      for (std::int64_t j = 0; j < out[1]; ++j)
        for (std::int64_t k = 0; k < out[2]; ++k) {
          sum.push_back(at(c.x, xv, i, j, k) - at(c.y, yv, i, j, k));
          product.push_back(at(c.x, xv, i, j, k) * at(c.y, yv, i, j, k));
        }
    const std::vector<Input> inputs = {{"x", c.x, xv}, {"y", c.y, yv}};
    expectClose(*run("sub", inputs, {}), out, sum, c.label + " sub");
    expectClose(*run("mul", inputs, {}), out, product, c.label + " mul");
  }
}

// The exponential of 88.7 still fits a float, while that of 88.8 is infinite, so the edge of
// overflow is tested from both sides. The smallest subnormal lies near exp(-103.3), which puts
// -103 and -104.5 on either side of the drop to zero.
TEST(LargeTensorsTest, ActivationsMatchTheLibraryFunctionsOverTheirWholeRange) {
  // Values across the range where exp overflows, underflows through the
  // subnormals, and is exact; infinities and NaN; then random values.
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          88.7f,
                          88.8f,
                          89.5f,
                          200.0f,
                          -87.0f,
                          -95.0f,
                          -103.0f,
                          -104.5f,
                          -200.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          1e-8f,
                          -1e-8f};
  // Covers -91.7 to 91.7 in steps of 0.0917, passing both the overflow limit and the start of the
  // subnormals.
  for (int i = -1000; i <= 1000; ++i) v.push_back(static_cast<float>(i) * 0.0917f);
  const auto random = testing::randomValues(200000, 3);
  for (float r : random) v.push_back(r * 12.0f);
  // Taken after the last push_back, because the shape must match the final length: 18 + 2001 +
  // 200,000 = 202,019, an odd number that leaves a remainder for any even vector width.
  const Shape shape = {static_cast<std::int64_t>(v.size())};
  const auto map = [&](const std::function<float(float)>& f) {
    std::vector<float> out;
    for (float e : v) out.push_back(f(e));
    return out;
  };
  // Computed in double because exp(95), needed for an input of -95, overflows a float but not a
  // double. For minus infinity the quotient is 1 / infinity, which gives 0.
  const auto sigmoid = [](float e) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(e)))); };
  expectClose(*run("exp", {{"x", shape, v}}, {}), shape, map([](float e) { return std::exp(e); }), "exp", 3e-7f);
  expectClose(*run("sigmoid", {{"x", shape, v}}, {}), shape, map(sigmoid), "sigmoid", 3e-7f);
  // For an input of minus infinity the reference is -infinity * 0, which is NaN, and expectClose
  // then accepts nothing but NaN from the kernel.
  expectClose(*run("silu", {{"x", shape, v}}, {}), shape, map([&](float e) { return e * sigmoid(e); }), "silu", 3e-7f);
  expectClose(*run("tanh", {{"x", shape, v}}, {}), shape, map([](float e) { return std::tanh(e); }), "tanh");
  // The comparison is false for NaN, so the expected result for a NaN input is 0, not NaN.
  expectClose(*run("relu", {{"x", shape, v}}, {}), shape, map([](float e) { return e > 0 ? e : 0.0f; }), "relu");
}

TEST(LargeTensorsTest, SoftmaxAndNormalisationsOverManyRows) {
  const Shape shape = {3, 257, 700};
  auto v = testing::randomValues(static_cast<std::size_t>(count(shape)), 4);
  // 97 shares no factor with the row length 700, so the enlarged values fall on different columns
  // from one row to the next.
  for (std::size_t i = 0; i < v.size(); i += 97) v[i] *= 40.0f;  // a few large logits
  const auto index = [](std::int64_t a, std::int64_t b, std::int64_t c) {
    return static_cast<std::size_t>((a * 257 + b) * 700 + c);
  };
  // softmax along axis 1 or 2, one line of that axis at a time.
  const auto softmax = [&](int axis, bool logarithm) {
    std::vector<float> out(v.size());
    // length is the size of the axis being normalised, and across the size of the other one. Along
    // axis 1, neighbours of a line lie 700 elements apart in memory.
    const std::int64_t length = axis == 1 ? 257 : 700, across = axis == 1 ? 700 : 257;
    for (std::int64_t a = 0; a < 3; ++a)
      for (std::int64_t j = 0; j < across; ++j) {
        const auto at = [&](std::int64_t k) { return axis == 1 ? index(a, k, j) : index(a, j, k); };
        double maximum = -INFINITY, sum = 0;
        for (std::int64_t k = 0; k < length; ++k) maximum = std::max<double>(maximum, v[at(k)]);
        // With the maximum subtracted, the largest exponent is exactly 0. No term can overflow,
        // and the sum is at least 1, so the division below is never by zero.
        for (std::int64_t k = 0; k < length; ++k) sum += std::exp(v[at(k)] - maximum);
        for (std::int64_t k = 0; k < length; ++k) {
          const double e = v[at(k)] - maximum;
          // The logarithm is formed as a difference, not as the log of the quotient: for e = -800,
          // exp(e) is 0 even in double and its log would be minus infinity, while e - log(sum)
          // stays finite.
          out[at(k)] = static_cast<float>(logarithm ? e - std::log(sum) : std::exp(e) / sum);
        }
      }
    return out;
  };
  expectClose(*run("softmax", {{"x", shape, v}}, {{"axis", -1}}), shape, softmax(2, false), "softmax last axis");
  expectClose(*run("softmax", {{"x", shape, v}}, {{"axis", 1}}), shape, softmax(1, false), "softmax middle axis");
  expectClose(*run("log_softmax", {{"x", shape, v}}, {{"axis", -1}}), shape, softmax(2, true), "log_softmax", 1e-5f);

  // layer_norm over the last axis, gamma and beta given; the rows are offset
  // far from zero so that the mean must be taken accurately.
  std::vector<float> shifted = v;
  // Evaluated left to right this is the row number modulo 7, so offsets run from 0 to 600. A row
  // near 600 sums to about 420,000, where neighbouring floats are 1/32 apart; the reference sums
  // in double.
  for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] += 100.0f * static_cast<float>(i / 700 % 7);
  const auto gamma = testing::randomValues(700, 5), beta = testing::randomValues(700, 6);
  std::vector<float> layer(v.size());
  for (std::size_t row = 0; row < v.size() / 700; ++row) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < 700; ++i) mean += shifted[row * 700 + i];
    mean /= 700;
    for (std::size_t i = 0; i < 700; ++i) var += (shifted[row * 700 + i] - mean) * (shifted[row * 700 + i] - mean);
    // The variance divides by the full 700, not by 699. The epsilon is added under the square root
    // below and must equal the one passed to the kernel.
    var /= 700;
    for (std::size_t i = 0; i < 700; ++i)
      layer[row * 700 + i] =
          static_cast<float>((shifted[row * 700 + i] - mean) / std::sqrt(var + 1e-5)) * gamma[i] + beta[i];
  }
  expectClose(*run("layer_norm", {{"x", shape, shifted}},
                   {{"axes", {-1}},
                    {"gamma", Tensor::floats(gamma, {700})},
                    {"beta", Tensor::floats(beta, {700})},
                    {"epsilon", 1e-5f}}),
              shape, layer, "layer_norm");

  // batch_norm and instance_norm over channels (axis 1).
  const auto mean = testing::randomValues(257, 7), variance = testing::randomValues(257, 8);
  std::vector<float> batch(v.size()), instance(v.size());
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t c = 0; c < 257; ++c) {
      // The same 1.5 is added to the variances handed to the kernel further down; the two must
      // stay equal.
      const float var = variance[c] + 1.5f;
      // Folds (x - mean) / sqrt(var + epsilon) * 2 + 0.5 into x * scale + shift, with the gamma 2
      // and beta 0.5 passed below. With mean 1 and var + epsilon 4, scale is 1 and shift -0.5, so
      // x = 3 gives 2.5 either way.
      const float scale = 2.0f / std::sqrt(var + 1e-5f), shift = 0.5f - mean[c] * scale;
      double m = 0, q = 0;
      const std::size_t base = (a * 257 + c) * 700;
      // instance_norm takes its mean and variance from these 700 values alone, for one channel of
      // one batch entry, while batch_norm uses the given statistics for all three entries.
      for (std::size_t i = 0; i < 700; ++i) m += v[base + i];
      m /= 700;
      for (std::size_t i = 0; i < 700; ++i) q += (v[base + i] - m) * (v[base + i] - m);
      q /= 700;
      for (std::size_t i = 0; i < 700; ++i) {
        batch[base + i] = v[base + i] * scale + shift;
        instance[base + i] = static_cast<float>((v[base + i] - m) / std::sqrt(q + 1e-5));
      }
    }
  std::vector<float> variances = variance;
  for (auto& e : variances) e += 1.5f;
  expectClose(*run("batch_norm", {{"x", shape, v}},
                   {{"mean", Tensor::floats(mean, {257})},
                    {"variance", Tensor::floats(variances, {257})},
                    {"gamma", Tensor::floats(std::vector<float>(257, 2.0f), {257})},
                    {"beta", Tensor::floats(std::vector<float>(257, 0.5f), {257})},
                    {"epsilon", 1e-5f}}),
              shape, batch, "batch_norm");
  expectClose(*run("instance_norm", {{"x", shape, v}}, {{"epsilon", 1e-5f}}), shape, instance, "instance_norm", 1e-4f);
}

TEST(LargeTensorsTest, DepthwiseConvolutionsWithStridesDilationsAndPadding) {
  struct Case {
    std::string label;
    std::int64_t channels, width, taps, stride, dilation, padLeft, padRight;
    Args literals;
  };
  // Stride, dilation and padding are written twice: the numbers drive the reference loop and the
  // literals the kernel, so they must agree. For "same" with 31 taps, the 30 extra positions split
  // into 15 on each side.
  const std::vector<Case> cases = {
      {"same", 515, 189, 31, 1, 1, 15, 15, {{"pad_type", "same"}}},
      {"strided dilated",
       300,
       203,
       5,
       3,
       2,
       4,
       1,
       {{"pad_type", "custom"}, {"pad", {4, 1}}, {"strides", {3}}, {"dilations", {2}}}},
      {"valid", 300, 190, 7, 1, 1, 0, 0, {{"pad_type", "valid"}}},
  };
  for (const auto& c : cases) {
    const auto x = testing::randomValues(static_cast<std::size_t>(2 * c.channels * c.width), 9);
    const auto w = testing::randomValues(static_cast<std::size_t>(c.channels * c.taps), 10);
    const auto b = testing::randomValues(static_cast<std::size_t>(c.channels), 11);
    // The strided case gives (203 + 4 + 1 - 8 - 1) / 3 + 1 = 199 / 3 + 1 = 67; the integer
    // division drops a last window that would not fit whole.
    const std::int64_t out = (c.width + c.padLeft + c.padRight - (c.taps - 1) * c.dilation - 1) / c.stride + 1;
    std::vector<float> expected;
    for (std::int64_t n = 0; n < 2; ++n)
      for (std::int64_t ch = 0; ch < c.channels; ++ch)
        for (std::int64_t o = 0; o < out; ++o) {
          double acc = b[static_cast<std::size_t>(ch)];
          for (std::int64_t t = 0; t < c.taps; ++t) {
            // In the strided case the first output reads positions -4, -2, 0, 2 and 4. Those
            // outside the row are skipped, which amounts to padding with zeros.
            const std::int64_t i = o * c.stride - c.padLeft + t * c.dilation;
            if (i >= 0 && i < c.width)
              acc += static_cast<double>(x[static_cast<std::size_t>((n * c.channels + ch) * c.width + i)]) *
                     w[static_cast<std::size_t>(ch * c.taps + t)];
          }
          expected.push_back(static_cast<float>(acc));
        }
    Args literals = c.literals;
    // The middle dimension is the number of input channels per group. It is 1 because groups
    // equals the channel count, so a channel is filtered by its own row of taps only.
    literals.emplace_back("weight", Tensor::floats(w, {c.channels, 1, c.taps}));
    literals.emplace_back("bias", Tensor::floats(b, {c.channels}));
    literals.emplace_back("groups", static_cast<int>(c.channels));
    expectClose(*run("conv", {{"x", {2, c.channels, c.width}, x}}, literals), {2, c.channels, out}, expected, c.label,
                1e-4f);
  }
}

TEST(LargeTensorsTest, TransposesSlicesAndSplitsCopyOrShareTheRightValues) {
  const Shape shape = {7, 167, 601};
  std::vector<float> v(static_cast<std::size_t>(count(shape)));
  // There are 702,569 elements, fewer than the modulus, so each value equals its own flat index.
  // Floats hold integers of this size exactly, which allows the zero tolerance below and lets a
  // misplaced value reveal where it came from.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000003);
  const auto at = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
    return v[static_cast<std::size_t>((a * 167 + b) * 601 + c)];
  };
  for (const auto& perm : std::vector<std::vector<int>>{{0, 2, 1}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}}) {
    const std::int64_t sizes[3] = {7, 167, 601};
    Shape out = {sizes[perm[0]], sizes[perm[1]], sizes[perm[2]]};
    std::vector<float> expected;
    std::int64_t idx[3];
    // The loops walk the output in row-major order while idx holds source coordinates. With perm
    // {2, 0, 1} the output is {601, 7, 167}, and its position (5, 3, 10) reads at(3, 10, 5).
    for (idx[perm[0]] = 0; idx[perm[0]] < out[0]; ++idx[perm[0]])
      for (idx[perm[1]] = 0; idx[perm[1]] < out[1]; ++idx[perm[1]])
        for (idx[perm[2]] = 0; idx[perm[2]] < out[2]; ++idx[perm[2]]) expected.push_back(at(idx[0], idx[1], idx[2]));
    expectClose(*run("transpose", {{"x", shape, v}},
                     {{"perm", Tensor::intList(std::vector<std::int32_t>(perm.begin(), perm.end()))}}),
                out, expected,
                "transpose " + std::to_string(perm[0]) + std::to_string(perm[1]) + std::to_string(perm[2]), 0.0f);
  }
  // Splits along the first axis are contiguous pieces, along the last are not.
  for (const int axis : {0, 1, 2}) {
    // Built by hand because run() returns a single output and a split has two.
    TempDir dir;
    BundleWriter w;
    auto x = w.input("x", ScalarType::fp32, shape);
    const std::int64_t size = shape[static_cast<std::size_t>(axis)];
    // Rounded down, so the pieces are unequal: 2 and 5, 55 and 112, or 200 and 401. The second
    // size is the remainder, which makes them add up to the whole axis.
    const int first = static_cast<int>(size / 3);
    auto parts = w.ops("split", {{"x", x}, {"axis", axis}, {"split_sizes", {first, static_cast<int>(size) - first}}},
                       {"a", "b"});
    w.output(parts[0]);
    w.output(parts[1]);
    auto out =
        testing::writeAndLoad(w, dir)->prediction(DictionaryFeatureProvider({{"x", testing::floatArray(shape, v)}}));
    for (const auto& [name, begin, end] : {std::tuple{"a", 0, first}, std::tuple{"b", first, static_cast<int>(size)}}) {
      Shape s = shape;
      s[static_cast<std::size_t>(axis)] = end - begin;
      std::vector<float> expected;
      for (std::int64_t a = 0; a < 7; ++a)
        for (std::int64_t b = 0; b < 167; ++b)
          for (std::int64_t c = 0; c < 601; ++c) {
            // The source is scanned in its own order, keeping the elements whose index on the
            // split axis falls in [begin, end). What remains is already in the piece's row-major
            // order.
            const std::int64_t i = axis == 0 ? a : (axis == 1 ? b : c);
            if (i >= begin && i < end) expected.push_back(at(a, b, c));
          }
      expectClose(*out->multiArray(name), s, expected, "split axis " + std::to_string(axis) + " " + name, 0.0f);
    }
  }
  // A slice of whole rows (shared) and a strided one (copied).
  std::vector<float> rows, strided;
  for (std::int64_t b = 10; b < 40; ++b)
    for (std::int64_t c = 0; c < 601; ++c) rows.push_back(at(2, b, c));
  // Steps of 3 over 167 give 56 indices, 0 to 165, and steps of 2 from 1 give 300, up to 599,
  // hence the shape {7, 56, 300} below.
  for (std::int64_t a = 0; a < 7; ++a)
    for (std::int64_t b = 0; b < 167; b += 3)
      for (std::int64_t c = 1; c < 601; c += 2) strided.push_back(at(a, b, c));
  // The squeeze mask drops the first dimension, which the range 2 to 3 leaves at size 1, so the
  // result is {30, 601} and not {1, 30, 601}.
  expectClose(*run("slice_by_index", {{"x", shape, v}},
                   {{"begin", {2, 10, 0}}, {"end", {3, 40, 601}}, {"squeeze_mask", {1, 0, 0}}}),
              {30, 601}, rows, "row slice", 0.0f);
  expectClose(
      *run("slice_by_index", {{"x", shape, v}}, {{"begin", {0, 0, 1}}, {"end", {7, 167, 601}}, {"stride", {1, 3, 2}}}),
      {7, 56, 300}, strided, "strided slice", 0.0f);
}

}  // namespace
}  // namespace mlrt
