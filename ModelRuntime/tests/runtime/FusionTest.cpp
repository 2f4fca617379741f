// Products run together with the transposes, scalings and additions around
// them: every pattern, and the ones that must stay apart, give what the
// operations give one at a time (plain loops here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// A row-major tensor for the plain loops.
struct Values {
  Shape shape;
  std::vector<float> v;
};

Values random(Shape shape, unsigned seed) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return {shape, testing::randomValues(static_cast<std::size_t>(n), seed)};
}

Shape stridesOf(const Shape& shape) {
  Shape s(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

Values transpose(const Values& x, const std::vector<int>& perm) {
  Values out;
  for (int p : perm) out.shape.push_back(x.shape[static_cast<std::size_t>(p)]);
  const Shape in = stridesOf(x.shape);
  const std::size_t rank = perm.size();
  std::vector<std::int64_t> index(rank, 0);
  out.v.resize(x.v.size());
  for (std::size_t k = 0; k < out.v.size(); ++k) {
    std::int64_t src = 0;
    for (std::size_t d = 0; d < rank; ++d) src += index[d] * in[static_cast<std::size_t>(perm[d])];
    out.v[k] = x.v[static_cast<std::size_t>(src)];
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < out.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

Values reshape(Values x, Shape shape) {
  x.shape = std::move(shape);
  return x;
}

// Batched product over equal batch shapes; `y` may have rank 2 (shared).
Values matmul(const Values& x, const Values& y, bool tx, bool ty) {
  const std::size_t rx = x.shape.size(), ry = y.shape.size();
  const std::int64_t m = tx ? x.shape[rx - 1] : x.shape[rx - 2], k = tx ? x.shape[rx - 2] : x.shape[rx - 1];
  const std::int64_t n = ty ? y.shape[ry - 2] : y.shape[ry - 1];
  std::int64_t batches = 1;
  for (std::size_t i = 0; i + 2 < rx; ++i) batches *= x.shape[i];
  Values out{Shape(x.shape.begin(), x.shape.end() - 2), {}};
  out.shape.push_back(m);
  out.shape.push_back(n);
  const std::int64_t yBatch = ry == 2 ? 0 : y.shape[ry - 1] * y.shape[ry - 2];
  for (std::int64_t b = 0; b < batches; ++b)
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        double acc = 0;
        for (std::int64_t q = 0; q < k; ++q) {
          const float a = x.v[static_cast<std::size_t>(b * m * k + (tx ? q * m + i : i * k + q))];
          const float c = y.v[static_cast<std::size_t>(b * yBatch + (ty ? j * k + q : q * n + j))];
          acc += static_cast<double>(a) * c;
        }
        out.v.push_back(static_cast<float>(acc));
      }
  return out;
}

// x [.., in] · wᵀ + bias, then * scale + residual (when given).
Values linear(const Values& x, const Values& w, const std::vector<float>& bias) {
  Values out =
      matmul(reshape(x, {static_cast<std::int64_t>(x.v.size()) / x.shape.back(), x.shape.back()}), w, false, true);
  for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] += bias[i % bias.size()];
  out.shape = x.shape;
  out.shape.back() = w.shape[0];
  return out;
}

Values scaled(Values x, float s) {
  for (auto& e : x.v) e *= s;
  return x;
}

Values plus(Values x, const Values& y) {
  for (std::size_t i = 0; i < x.v.size(); ++i) x.v[i] += y.v[i % y.v.size()];
  return x;
}

void expectClose(const MultiArray& got, const Values& expected, const std::string& label) {
  ASSERT_EQ(got.shape(), expected.shape) << label;
  const auto values = got.toFloats();
  int reported = 0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (std::fabs(values[i] - expected.v[i]) > 1e-4f * std::max(1.0f, std::fabs(expected.v[i])) && reported++ < 5)
      ADD_FAILURE() << label << " [" << i << "]: " << values[i] << " where " << expected.v[i] << " was expected";
}

Tensor constant(const Values& x) { return Tensor::floats(x.v, x.shape); }

std::shared_ptr<Model> load(const BundleWriter& w, const TempDir& dir) { return testing::writeAndLoad(w, dir); }

FeatureProviderPtr predict(const Model& model, const std::map<std::string, const Values*>& inputs) {
  std::map<std::string, FeatureValue> features;
  for (const auto& [name, x] : inputs) features[name] = testing::floatArray(x->shape, x->v);
  return model.prediction(DictionaryFeatureProvider(features));
}

// Self-attention at a width that splits the products across threads: the
// head transposes of q, k and v, the scale of the scores, the transpose of
// the context and the residual of the output projection.
TEST(FusionTest, AttentionWithHeadTransposesScaleAndResidual) {
  const std::int64_t frames = 97, heads = 3, width = 64 * 3;
  const Values x = random({1, frames, width}, 1);
  // Weights of a trained model's size (1/sqrt(width)), so that the values
  // stay well within float precision along the way.
  const float size = 1.0f / std::sqrt(static_cast<float>(width));
  const Values wq = scaled(random({width, width}, 2), size), wk = scaled(random({width, width}, 3), size);
  const Values wv = scaled(random({width, width}, 4), size), wo = scaled(random({width, width}, 5), size);
  const std::vector<float> bias(static_cast<std::size_t>(width), 0.25f);
  const float scale = 0.125f;

  TempDir dir;
  BundleWriter w;
  auto in = w.input("x", ScalarType::fp32, x.shape);
  auto b = w.constant("b", Tensor::floats(bias, {width}));
  const auto heads4 = [&](const Values& weight, const std::string& name) {
    auto projected =
        w.op("linear", {{"x", in}, {"weight", w.constant(name + "_w", constant(weight))}, {"bias", b}}, name);
    auto split =
        w.op("reshape", {{"x", projected}, {"shape", {1, static_cast<int>(frames), static_cast<int>(heads), 64}}},
             name + "_r");
    return w.op("transpose", {{"x", split}, {"perm", {0, 2, 1, 3}}}, name + "_t");
  };
  auto q = heads4(wq, "q"), k = heads4(wk, "k"), v = heads4(wv, "v");
  auto scores = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", true}}, "scores");
  auto scaledScores = w.op("mul", {{"x", scale}, {"y", scores}}, "scaled");
  auto context = w.op("matmul", {{"x", scaledScores}, {"y", v}}, "context");
  auto merged = w.op("reshape",
                     {{"x", w.op("transpose", {{"x", context}, {"perm", {0, 2, 1, 3}}}, "context_t")},
                      {"shape", {1, static_cast<int>(frames), static_cast<int>(width)}}},
                     "merged");
  auto projected =
      w.op("linear", {{"x", merged}, {"weight", w.constant("o_w", constant(wo))}, {"bias", b}}, "projected");
  w.output(w.op("add", {{"x", in}, {"y", projected}}, "out"));
  auto model = load(w, dir);

  const auto split = [&](const Values& weight) {
    return transpose(reshape(linear(x, weight, bias), {1, frames, heads, 64}), {0, 2, 1, 3});
  };
  const Values s = scaled(matmul(split(wq), split(wk), false, true), scale);
  const Values c = reshape(transpose(matmul(s, split(wv), false, false), {0, 2, 1, 3}), {1, frames, width});
  const Values expected = plus(linear(c, wo, bias), x);
  expectClose(*predict(*model, {{"x", &x}})->multiArray("out"), expected, "attention");
}

Values softmaxRows(Values x) {
  const std::int64_t n = x.shape.back();
  for (std::size_t r = 0; r < x.v.size(); r += static_cast<std::size_t>(n)) {
    float* row = x.v.data() + r;
    const double highest = *std::max_element(row, row + n);
    double sum = 0;
    for (std::int64_t j = 0; j < n; ++j) sum += std::exp(row[j] - highest);
    for (std::int64_t j = 0; j < n; ++j) row[j] = static_cast<float>(std::exp(row[j] - highest) / sum);
  }
  return x;
}

// Scores, a softmax over the keys and the weighted values, between the
// transposes that split the heads and join them again: one attention
// operation, which reads the heads where they lie. The keys come stored
// either way; the softmax read by another operation too, or over another
// axis, keeps the chain apart.
TEST(FusionTest, SoftmaxAttentionBetweenHeadTransposes) {
  const std::int64_t frames = 45, heads = 3, size = 40;
  const Values q = random({1, frames, heads, size}, 31), k = random({1, frames, heads, size}, 32);
  const Values v = random({1, frames, heads, size}, 33);
  struct Case {
    const char* name;
    bool keysTurned;     // the keys transposed to [.., E, S] before the product
    bool scale;          // the scores times 0.125
    bool joined;         // the result transposed back to [1, frames, heads, size]
    bool softmaxOutput;  // the softmax also an output
    int axis;            // of the softmax
    bool fuses;
  };
  const std::vector<Case> cases = {
      {"scaled, keys read transposed, heads joined", false, true, true, false, -1, true},
      {"keys turned by their transpose, softmax axis 3", true, false, false, false, 3, true},
      {"softmax also an output", false, true, true, true, -1, false},
      {"softmax over the queries", false, true, true, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BundleWriter w;
    // [1, frames, heads, size] to [1, heads, frames, size], or to
    // [1, heads, size, frames] when `turned`.
    const auto heads4 = [&](const Values& x, const std::string& name, bool turned) {
      auto in = w.input(name, ScalarType::fp32, x.shape);
      return turned ? w.op("transpose", {{"x", in}, {"perm", {0, 2, 3, 1}}}, name + "_t")
                    : w.op("transpose", {{"x", in}, {"perm", {0, 2, 1, 3}}}, name + "_t");
    };
    auto qt = heads4(q, "q", false), kt = heads4(k, "k", c.keysTurned), vt = heads4(v, "v", false);
    auto scores = w.op("matmul", {{"x", qt}, {"y", kt}, {"transpose_y", !c.keysTurned}}, "scores");
    if (c.scale) scores = w.op("mul", {{"x", scores}, {"y", 0.125f}}, "scaled");
    auto weights = w.op("softmax", {{"x", scores}, {"axis", c.axis}}, "weights");
    if (c.softmaxOutput) w.output(weights);
    auto context = w.op("matmul", {{"x", weights}, {"y", vt}}, "context");
    if (c.joined) context = w.op("transpose", {{"x", context}, {"perm", {0, 2, 1, 3}}}, "joined");
    w.output(context);
    auto model = load(w, dir);

    const auto split = [&](const Values& x) { return transpose(x, {0, 2, 1, 3}); };
    Values s = matmul(split(q), split(k), false, true);
    if (c.scale) s = scaled(s, 0.125f);
    s = c.axis == 2 ? transpose(softmaxRows(transpose(s, {0, 1, 3, 2})), {0, 1, 3, 2}) : softmaxRows(s);
    Values expected = matmul(s, split(v), false, false);
    if (c.joined) expected = transpose(expected, {0, 2, 1, 3});
    profiling::reset();
    profiling::setEnabled(true);
    const auto out = predict(*model, {{"q", &q}, {"k", &k}, {"v", &v}});
    profiling::setEnabled(false);
    expectClose(*out->multiArray(context.name), expected, c.name);
    // Apart, the two products run as products; fused, the attention kernel
    // runs (on processors with AVX2 and FMA) and no product does.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      EXPECT_EQ(profiling::blasCalls() == 0, c.fuses);
    }
#endif
  }
}

// A matmul whose constant operand is packed when the model loads, on either
// side, stored either way round, with a scale and a bias added after it.
TEST(FusionTest, MatmulConstantOperandsOnEitherSide) {
  struct Case {
    const char* name;
    bool constantLeft;  // the constant is x, the input y
    bool transposed;    // the constant is stored transposed
    bool scaleAndBias;  // mul by 0.5, then add one value per column
  };
  const std::vector<Case> cases = {{"weight on the right", false, false, true},
                                   {"weight on the right, stored transposed", false, true, false},
                                   {"weight on the left", true, false, false},
                                   {"weight on the left, stored transposed", true, true, true}};
  const std::int64_t batches = 2, m = 37, k = 40, n = 33;
  for (const Case& c : cases) {
    // The product is [batches, m, n] = left [m, k] times right [k, n] per batch.
    const Values input = random(c.constantLeft ? Shape{batches, k, n} : Shape{batches, m, k}, 21);
    const Shape stored =
        c.constantLeft ? (c.transposed ? Shape{k, m} : Shape{m, k}) : (c.transposed ? Shape{n, k} : Shape{k, n});
    const Values weight = random(stored, 22);
    std::vector<float> bias(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < bias.size(); ++j) bias[j] = 0.125f * static_cast<float>(j);

    TempDir dir;
    BundleWriter w;
    auto in = w.input("x", ScalarType::fp32, input.shape);
    auto constantValue = w.constant("w", constant(weight));
    auto product = c.constantLeft
                       ? w.op("matmul", {{"x", constantValue}, {"y", in}, {"transpose_x", c.transposed}}, "p")
                       : w.op("matmul", {{"x", in}, {"y", constantValue}, {"transpose_y", c.transposed}}, "p");
    if (c.scaleAndBias)
      product =
          w.op("add", {{"x", w.op("mul", {{"x", product}, {"y", 0.5f}}, "s")}, {"y", Tensor::floats(bias, {n})}}, "b");
    w.output(product);
    auto model = load(w, dir);

    Values expected{{batches, m, n}, {}};
    const auto left = [&](std::int64_t b, std::int64_t i, std::int64_t q) {
      if (!c.constantLeft) return input.v[static_cast<std::size_t>((b * m + i) * k + q)];
      return weight.v[static_cast<std::size_t>(c.transposed ? q * m + i : i * k + q)];
    };
    const auto right = [&](std::int64_t b, std::int64_t q, std::int64_t j) {
      if (c.constantLeft) return input.v[static_cast<std::size_t>((b * k + q) * n + j)];
      return weight.v[static_cast<std::size_t>(c.transposed ? j * k + q : q * n + j)];
    };
    for (std::int64_t b = 0; b < batches; ++b)
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          double sum = 0;
          for (std::int64_t q = 0; q < k; ++q) sum += static_cast<double>(left(b, i, q)) * right(b, q, j);
          if (c.scaleAndBias) sum = 0.5 * sum + bias[static_cast<std::size_t>(j)];
          expected.v.push_back(static_cast<float>(sum));
        }
    expectClose(*predict(*model, {{"x", &input}})->multiArray(product.name), expected, c.name);
  }
}

// Weights converted at load (fp16 in the bundle) are held once, packed, when
// only products read them; a weight that another operation reads too keeps
// its values. Both give the same results prediction after prediction.
TEST(FusionTest, PackedWeightsAreHeldOnceUnlessOthersReadThem) {
  const Values x = random({3, 24}, 31);
  const Tensor only = Tensor::floats(random({40, 24}, 32).v, {40, 24}, ScalarType::fp16);
  const Tensor shared = Tensor::floats(random({30, 24}, 33).v, {30, 24}, ScalarType::fp16);
  TempDir dir;
  BundleWriter w;
  auto in = w.input("x", ScalarType::fp32, x.shape);
  auto onlyWeight = w.constant("only", only), sharedWeight = w.constant("shared", shared);
  w.output(w.op("linear", {{"x", in}, {"weight", onlyWeight}}, "y1"));
  w.output(w.op("linear", {{"x", in}, {"weight", sharedWeight}}, "y2"));
  auto widened = w.op("cast", {{"x", sharedWeight}, {"dtype", "fp32"}}, "widened");
  w.output(w.op("reduce_sum", {{"x", widened}, {"axes", {1}}}, "sums"));
  auto model = load(w, dir);

  const auto asValues = [](const Tensor& t) { return Values{t.shape(), t.asFloats()}; };
  const Values expectedSums = [&] {
    Values sums{{30}, std::vector<float>(30, 0.0f)};
    const auto v = shared.asFloats();
    for (std::size_t i = 0; i < v.size(); ++i) sums.v[i / 24] += v[i];
    return sums;
  }();
  for (int run = 0; run < 2; ++run) {
    const auto out = predict(*model, {{"x", &x}});
    expectClose(*out->multiArray("y1"), linear(x, asValues(only), std::vector<float>(40, 0.0f)),
                "weight read by a product alone");
    expectClose(*out->multiArray("y2"), linear(x, asValues(shared), std::vector<float>(30, 0.0f)),
                "weight read by a product and a sum");
    expectClose(*out->multiArray("sums"), expectedSums, "the sum over the shared weight");
  }
}

// The convolution module's pointwise convolutions between time-major and
// channel-major layouts, large enough to be split, with bias and residual.
TEST(FusionTest, PointwiseConvolutionsBetweenTransposes) {
  const std::int64_t frames = 101, channels = 256, hidden = 300;
  const Values x = random({1, frames, channels}, 6);
  const Values w1 = random({hidden, channels}, 7), w2 = random({channels, hidden}, 8);
  std::vector<float> b1(static_cast<std::size_t>(hidden));
  for (std::size_t i = 0; i < b1.size(); ++i) b1[i] = 0.01f * static_cast<float>(i);

  TempDir dir;
  BundleWriter w;
  auto in = w.input("x", ScalarType::fp32, x.shape);
  auto channelMajor = w.op("transpose", {{"x", in}, {"perm", {0, 2, 1}}}, "cm");
  auto h = w.op("conv",
                {{"x", channelMajor},
                 {"weight", Tensor::floats(w1.v, {hidden, channels, 1})},
                 {"bias", Tensor::floats(b1, {hidden})}},
                "h");
  auto a = w.op("relu", {{"x", h}}, "a");
  auto back =
      w.op("conv", {{"x", a}, {"weight", Tensor::floats(w2.v, {channels, hidden, 1})}, {"pad_type", "same"}}, "back");
  w.output(w.op("add", {{"x", w.op("transpose", {{"x", back}, {"perm", {0, 2, 1}}}, "tm")}, {"y", in}}, "out"));
  auto model = load(w, dir);

  // conv 1x1 on [1, C, T] is W · x.
  Values hv = matmul(reshape(w1, {1, hidden, channels}), transpose(x, {0, 2, 1}), false, false);
  for (std::int64_t c = 0; c < hidden; ++c)
    for (std::int64_t t = 0; t < frames; ++t) {
      float& e = hv.v[static_cast<std::size_t>(c * frames + t)];
      e = std::max(e + b1[static_cast<std::size_t>(c)], 0.0f);
    }
  const Values expected = plus(transpose(matmul(reshape(w2, {1, channels, hidden}), hv, false, false), {0, 2, 1}), x);
  expectClose(*predict(*model, {{"x", &x}})->multiArray("out"), expected, "pointwise");
}

// A feed-forward layer's activation with the bias of its product, and the
// convolution module's gate, depthwise convolution, batch norm and SiLU.
TEST(FusionTest, ActivationsGateAndBatchNormJoinTheirProducers) {
  const std::int64_t frames = 83, channels = 96, taps = 7;
  const Values x = random({1, channels, frames}, 13), w1 = scaled(random({channels, channels}, 14), 0.1f);
  const Values depthwise = random({channels, 1, taps}, 15);
  std::vector<float> b1(static_cast<std::size_t>(channels)), mean(b1.size()), variance(b1.size()), gamma(b1.size()),
      beta(b1.size());
  for (std::size_t c = 0; c < b1.size(); ++c) {
    b1[c] = 0.02f * static_cast<float>(c) - 1.0f;
    mean[c] = 0.1f * static_cast<float>(c % 5);
    variance[c] = 0.5f + 0.01f * static_cast<float>(c);
    gamma[c] = 1.5f - 0.01f * static_cast<float>(c);
    beta[c] = 0.03f * static_cast<float>(c % 7);
  }
  TempDir dir;
  BundleWriter w;
  auto in = w.input("x", ScalarType::fp32, x.shape);
  const auto vec = [&](const std::vector<float>& v) { return Tensor::floats(v, {channels}); };
  // linear over the channels of each frame, then silu.
  auto frameMajor = w.op("transpose", {{"x", in}, {"perm", {0, 2, 1}}}, "fm");
  auto hidden =
      w.op("silu", {{"x", w.op("linear", {{"x", frameMajor}, {"weight", constant(w1)}, {"bias", vec(b1)}}, "lin")}},
           "hidden");
  w.output(hidden);
  // gate: first half times sigmoid of the second, along the channels.
  auto halves = w.ops("split", {{"x", in}, {"axis", 1}, {"num_splits", 2}}, {"a", "b"});
  auto gated = w.op("mul", {{"x", w.op("sigmoid", {{"x", halves[1]}}, "sig")}, {"y", halves[0]}}, "gated");
  auto conv = w.op(
      "conv",
      {{"x", gated},
       {"weight", Tensor::floats(std::vector<float>(depthwise.v.begin(), depthwise.v.begin() + channels / 2 * taps),
                                 {channels / 2, 1, taps})},
       {"bias", Tensor::floats(std::vector<float>(b1.begin(), b1.begin() + channels / 2), {channels / 2})},
       {"pad_type", "same"},
       {"groups", static_cast<int>(channels / 2)}},
      "dw");
  const auto half = [&](const std::vector<float>& v) {
    return Tensor::floats(std::vector<float>(v.begin(), v.begin() + channels / 2), {channels / 2});
  };
  auto norm = w.op("batch_norm",
                   {{"x", conv},
                    {"mean", half(mean)},
                    {"variance", half(variance)},
                    {"gamma", half(gamma)},
                    {"beta", half(beta)},
                    {"epsilon", 1e-3f}},
                   "bn");
  w.output(w.op("silu", {{"x", norm}}, "module"));
  auto model = load(w, dir);
  auto out = predict(*model, {{"x", &x}});

  const auto silu = [](float v) { return static_cast<float>(v / (1.0 + std::exp(-static_cast<double>(v)))); };
  Values h = linear(transpose(x, {0, 2, 1}), w1, b1);
  for (auto& e : h.v) e = silu(e);
  expectClose(*out->multiArray("hidden"), h, "linear silu");

  const std::int64_t c2 = channels / 2;
  Values module{{1, c2, frames}, {}};
  for (std::int64_t c = 0; c < c2; ++c)
    for (std::int64_t t = 0; t < frames; ++t) {
      double acc = 0;
      for (std::int64_t k = 0; k < taps; ++k) {
        const std::int64_t i = t - taps / 2 + k;
        if (i < 0 || i >= frames) continue;
        const double a = x.v[static_cast<std::size_t>(c * frames + i)],
                     g = x.v[static_cast<std::size_t>((c + c2) * frames + i)];
        acc += a / (1.0 + std::exp(-g)) * depthwise.v[static_cast<std::size_t>(c * taps + k)];
      }
      const auto ci = static_cast<std::size_t>(c);
      const double normed = (acc + b1[ci] - mean[ci]) / std::sqrt(variance[ci] + 1e-3) * gamma[ci] + beta[ci];
      module.v.push_back(silu(static_cast<float>(normed)));
    }
  expectClose(*out->multiArray("module"), module, "gate, depthwise, batch norm, silu");
}

// Subsampling's 2-D convolutions whose filters each read one channel: a
// first layer over one channel and a depthwise one, strided, each taking in
// its activation (and the batch norm after the second). Their weights are
// stored in half precision and widened at load, as the published bundles
// hold them: such a weight that only products read gives up its values for
// the packed copy, which these convolutions cannot read.
TEST(FusionTest, TwoDimensionalConvolutionsOverOneChannelEachTakeInTheirActivation) {
  const auto halves = [](Values v) {
    for (float& e : v.v) e = roundToHalf(e);
    return v;
  };
  const Values x = random({1, 1, 11, 10}, 21), first = halves(random({4, 1, 3, 3}, 22)),
               second = halves(random({4, 1, 3, 3}, 23));
  const std::vector<float> bias = {0.1f, -0.2f, 0.3f, -0.4f}, mean = {0.05f, -0.1f, 0.0f, 0.2f},
                           variance = {0.5f, 0.8f, 1.2f, 0.9f};
  TempDir dir;
  BundleWriter w;
  const auto conv = [&](const Var& in, const Values& weight, int groups, const std::string& name) {
    auto stored = w.constant(name + "_fp16", Tensor::floats(weight.v, weight.shape, ScalarType::fp16));
    return w.op("conv",
                {{"x", in},
                 {"weight", w.op("constexpr_cast", {{"source_val", stored}, {"output_dtype", "fp32"}}, name + "_w")},
                 {"bias", Tensor::floats(bias, {4})},
                 {"strides", {2, 2}},
                 {"pad_type", "custom"},
                 {"pad", {1, 1, 1, 1}},
                 {"groups", groups}},
                name);
  };
  auto h = w.op("relu", {{"x", conv(w.input("x", ScalarType::fp32, x.shape), first, 1, "c1")}}, "h");
  auto normed = w.op("batch_norm",
                     {{"x", conv(h, second, 4, "c2")},
                      {"mean", Tensor::floats(mean, {4})},
                      {"variance", Tensor::floats(variance, {4})}},
                     "bn");
  w.output(w.op("relu", {{"x", normed}}, "y"));
  auto model = load(w, dir);
  const auto out = predict(*model, {{"x", &x}});

  // 3 x 3, stride 2, padding 1, with the bias; output c reads input plane
  // c * planes / 4.
  const auto convolved = [&](const Values& in, const Values& weight) {
    const std::int64_t planes = in.shape[1], H = in.shape[2], W = in.shape[3], OH = (H - 1) / 2 + 1,
                       OW = (W - 1) / 2 + 1;
    Values o{{1, 4, OH, OW}, {}};
    for (std::int64_t c = 0; c < 4; ++c)
      for (std::int64_t i = 0; i < OH; ++i)
        for (std::int64_t j = 0; j < OW; ++j) {
          double acc = bias[static_cast<std::size_t>(c)];
          for (std::int64_t kh = 0; kh < 3; ++kh)
            for (std::int64_t kw = 0; kw < 3; ++kw) {
              const std::int64_t r = 2 * i - 1 + kh, q = 2 * j - 1 + kw;
              if (r < 0 || r >= H || q < 0 || q >= W) continue;
              acc += static_cast<double>(in.v[static_cast<std::size_t>((c * planes / 4 * H + r) * W + q)]) *
                     weight.v[static_cast<std::size_t>(c * 9 + kh * 3 + kw)];
            }
          o.v.push_back(static_cast<float>(acc));
        }
    return o;
  };
  Values hidden = convolved(x, first);
  for (float& v : hidden.v) v = std::max(v, 0.0f);
  Values expected = convolved(hidden, second);
  const std::size_t plane = expected.v.size() / 4;
  for (std::size_t k = 0; k < expected.v.size(); ++k) {
    const std::size_t c = k / plane;
    expected.v[k] = std::max(static_cast<float>((expected.v[k] - mean[c]) / std::sqrt(variance[c] + 1e-5)), 0.0f);
  }
  expectClose(*out->multiArray("y"), expected, "conv relu, depthwise conv batch norm relu");
}

// Patterns at their edges: a residual made after the product, a residual
// that broadcasts, a scaled result that is also an output of its own, a
// transpose that leaves no unit stride to BLAS, and products of a few rows.
TEST(FusionTest, EdgesOfThePatterns) {
  const Values x = random({2, 5, 24}, 9), wa = random({24, 24}, 10), y = random({2, 24, 3}, 11);
  const std::vector<float> bias(24, -0.5f);
  TempDir dir;
  BundleWriter w;
  auto in = w.input("x", ScalarType::fp32, x.shape);
  auto yin = w.input("y", ScalarType::fp32, y.shape);
  auto weight = w.constant("w", constant(wa));
  auto b = w.constant("b", Tensor::floats(bias, {24}));
  // The residual is computed after the product it is added to.
  auto product = w.op("linear", {{"x", in}, {"weight", weight}, {"bias", b}}, "product");
  auto later = w.op("relu", {{"x", in}}, "later");
  w.output(w.op("add", {{"x", w.op("mul", {{"x", product}, {"y", 0.5f}}, "half")}, {"y", later}}, "late_residual"));
  // A residual of another shape is broadcast.
  auto row = w.input("row", ScalarType::fp32, {24});
  w.output(
      w.op("add", {{"x", w.op("linear", {{"x", in}, {"weight", weight}}, "p2")}, {"y", row}}, "broadcast_residual"));
  // The scaled scores are an output and feed an add: the add stays apart.
  auto scores = w.op("matmul", {{"x", in}, {"y", in}, {"transpose_y", true}}, "scores");
  auto scaledScores = w.op("mul", {{"x", scores}, {"y", 2.0f}}, "scaled_scores");
  w.output(scaledScores);
  w.output(w.op("add", {{"x", scaledScores}, {"y", scaledScores}}, "doubled"));
  // perm [1, 2, 0] puts x's last dimension first: no unit stride left.
  auto turned = w.op("transpose", {{"x", in}, {"perm", {1, 2, 0}}}, "turned");  // [5, 24, 2]
  w.output(w.op("matmul", {{"x", turned}, {"y", w.constant("two", Tensor::floats({1, 2, 3, 4, 5, 6}, {2, 3}))}},
                "unit_less"));
  // A few rows and columns (matrix-vector products) on transposed operands.
  auto yt = w.op("transpose", {{"x", yin}, {"perm", {0, 2, 1}}}, "yt");                 // [2, 3, 24]
  w.output(w.op("matmul", {{"x", yt}, {"y", in}, {"transpose_y", true}}, "few_rows"));  // [2, 3, 5]
  auto model = load(w, dir);

  const Values rowValues = random({24}, 12);
  auto out = predict(*model, {{"x", &x}, {"y", &y}, {"row", &rowValues}});
  Values relu = x;
  for (auto& e : relu.v) e = std::max(e, 0.0f);
  expectClose(*out->multiArray("late_residual"), plus(scaled(linear(x, wa, bias), 0.5f), relu), "late residual");
  expectClose(*out->multiArray("broadcast_residual"), plus(linear(x, wa, std::vector<float>(24, 0.0f)), rowValues),
              "broadcast residual");
  const Values s = scaled(matmul(x, x, false, true), 2.0f);
  expectClose(*out->multiArray("scaled_scores"), s, "scaled scores");
  expectClose(*out->multiArray("doubled"), plus(s, s), "doubled");
  expectClose(*out->multiArray("unit_less"),
              matmul(transpose(x, {1, 2, 0}), Values{{2, 3}, {1, 2, 3, 4, 5, 6}}, false, false), "unit-less");
  expectClose(*out->multiArray("few_rows"), matmul(transpose(y, {0, 2, 1}), x, false, true), "few rows");
}

// Chains of operations after a product, each run as written and run with
// every value along the chain also an output, which keeps the operations
// apart: the two must agree.
// Values that only products read, as their rows, go over in the kernel's
// tiles of rows: a layer norm's result to a feed-forward layer, whose first
// product (its bias and swish in) hands its result to the second, and a
// layer norm's result to three projections. Each gives the bits of the same
// network whose intermediate values are also outputs (so go over as rows),
// over a batch of two and rows that leave a partial tile. A value that
// something else reads too, or too long for one copy, stays rows.
TEST(FusionTest, ValuesOnlyProductsReadGoOverInTiles) {
  struct Case {
    const char* name;
    std::int64_t batch, frames, width;
    bool feedForward;    // else three projections
    bool normReadByAdd;  // the norm's result also added to the output
  };
  for (const Case c :
       {Case{"feed-forward", 2, 29, 48, true, false}, Case{"long feed-forward", 1, 1100, 256, true, false},
        Case{"projections", 2, 29, 48, false, false}, Case{"projections and an add", 1, 29, 48, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t hidden = c.feedForward ? 4 * c.width : c.width;
    const Values x = random({c.batch, c.frames, c.width}, 31), w1 = scaled(random({c.width, hidden}, 32), 0.2f),
                 w2 = scaled(random({hidden, c.width}, 33), 0.1f), w3 = scaled(random({c.width, c.width}, 34), 0.2f);
    std::vector<float> b1(static_cast<std::size_t>(hidden));
    for (std::size_t i = 0; i < b1.size(); ++i) b1[i] = 0.01f * static_cast<float>(i % 17) - 0.08f;
    std::vector<std::string> outputs;
    std::shared_ptr<Model> models[2];
    TempDir dir;
    for (int apart = 0; apart < 2; ++apart) {
      BundleWriter b;
      outputs.clear();
      const auto output = [&](const Var& v, const std::string& name) {
        b.output(v);
        outputs.push_back(name);
      };
      auto in = b.input("x", ScalarType::fp32, x.shape);
      auto norm = b.op("layer_norm", {{"x", in}, {"axes", std::vector<std::int64_t>{-1}}}, "norm");
      if (apart) b.output(norm);
      const auto times = [&](const Var& v, const Values& w, const std::string& name) {
        return b.op("matmul", {{"x", v}, {"y", b.constant(name + "_w", constant(w))}}, name);
      };
      if (c.feedForward) {
        auto up = b.op("add", {{"x", times(norm, w1, "up")}, {"y", Tensor::floats(b1, {hidden})}}, "biased");
        auto h = b.op("mul", {{"x", up}, {"y", b.op("sigmoid", {{"x", up}}, "gate")}}, "h");
        if (apart) b.output(h);
        auto down = times(h, w2, "down");
        output(b.op("add", {{"x", b.op("mul", {{"x", down}, {"y", 0.5f}}, "half")}, {"y", in}}, "y"), "y");
      } else {
        output(times(norm, w1, "q"), "q");
        output(times(norm, w2, "k"), "k");
        auto v = times(norm, w3, "v");
        output(c.normReadByAdd ? b.op("add", {{"x", v}, {"y", norm}}, "vn") : v, c.normReadByAdd ? "vn" : "v");
      }
      models[apart] = testing::writeAndLoad(b, dir, apart ? "Apart" : "Fused");
    }
    const auto fused = predict(*models[0], {{"x", &x}}), apart = predict(*models[1], {{"x", &x}});
    for (const auto& name : outputs)
      EXPECT_EQ(fused->multiArray(name)->toFloats(), apart->multiArray(name)->toFloats()) << name;
    if (!c.feedForward || c.frames > 100) continue;
    // The rows that went over as outputs are rows.
    Values normed = x;
    for (std::int64_t r = 0; r < c.batch * c.frames; ++r) {
      double sum = 0, squares = 0;
      for (std::int64_t i = 0; i < c.width; ++i) sum += x.v[static_cast<std::size_t>(r * c.width + i)];
      const double mean = sum / static_cast<double>(c.width);
      for (std::int64_t i = 0; i < c.width; ++i) {
        const double d = x.v[static_cast<std::size_t>(r * c.width + i)] - mean;
        squares += d * d;
      }
      const double scale = 1.0 / std::sqrt(squares / static_cast<double>(c.width) + 1e-5);
      for (std::int64_t i = 0; i < c.width; ++i) {
        float& e = normed.v[static_cast<std::size_t>(r * c.width + i)];
        e = static_cast<float>((e - mean) * scale);
      }
    }
    expectClose(*apart->multiArray("norm"), normed, "normalised rows");
    Values h = linear(normed, transpose(w1, {1, 0}), b1);
    for (auto& e : h.v) e = static_cast<float>(e / (1.0 + std::exp(-static_cast<double>(e))));
    expectClose(*apart->multiArray("h"), h, "hidden values");
    expectClose(*apart->multiArray("y"), plus(scaled(matmul(h, w2, false, false), 0.5f), x), "layer");
  }
}

TEST(FusionTest, ChainsAfterAProductMatchTheirUnfusedEvaluation) {
  using Step = std::function<Var(BundleWriter&, const Var&, const std::string&)>;
  const Values x = random({2, 6, 8}, 21), w = random({8, 8}, 22), r = random({2, 6, 8}, 23), q = random({6, 8}, 24);
  const Step bias = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("add", {{"x", v}, {"y", Tensor::floats(std::vector<float>(8, 0.75f), {8})}}, n);
  };
  const Step half = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("mul", {{"x", v}, {"y", 0.5f}}, n);
  };
  const Step residual = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("add", {{"x", v}, {"y", Var{"r", ScalarType::fp32, {2, 6, 8}}}}, n);
  };
  const Step turn = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("transpose", {{"x", v}, {"perm", {0, 2, 1}}}, n);
  };
  const Step relu = [](BundleWriter& b, const Var& v, const std::string& n) { return b.op("relu", {{"x", v}}, n); };
  // After `turn`: one value per column of [2, 8, 6], and r turned the same way.
  const Step turnedBias = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("add", {{"x", v}, {"y", Tensor::floats(std::vector<float>(6, 0.75f), {6})}}, n);
  };
  const Step turnedResidual = [](BundleWriter& b, const Var& v, const std::string& n) {
    auto turned = b.op("transpose", {{"x", Var{"r", ScalarType::fp32, {2, 6, 8}}}, {"perm", {0, 2, 1}}}, n + "_r");
    return b.op("add", {{"x", v}, {"y", turned}}, n);
  };
  // x * sigmoid(x), as graphs from other formats write a silu.
  const Step swish = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("mul", {{"x", v}, {"y", b.op("sigmoid", {{"x", v}}, n + "_gate")}}, n);
  };
  // One value per row and column: broadcast over the batch, added after the product.
  const Step rows = [](BundleWriter& b, const Var& v, const std::string& n) {
    return b.op("add", {{"x", v}, {"y", Var{"q", ScalarType::fp32, {6, 8}}}}, n);
  };
  const auto matmul = [&](BundleWriter& b, const Var& in) {
    return b.op("matmul", {{"x", in}, {"y", b.constant("w", constant(w))}}, "p");
  };
  // Weights the model gets as an input: packed per call, not at load.
  const auto matmulByInput = [&](BundleWriter& b, const Var& in) {
    return b.op("matmul", {{"x", in}, {"y", Var{"v", ScalarType::fp32, {8, 8}}}}, "p");
  };
  const auto linear = [&](BundleWriter& b, const Var& in) {
    return b.op("linear", {{"x", in}, {"weight", b.constant("w", constant(w))}}, "p");
  };
  const auto pointwise = [&](BundleWriter& b, const Var& in) {
    auto channels = b.op("transpose", {{"x", in}, {"perm", {0, 2, 1}}}, "cm");
    return b.op("conv", {{"x", channels}, {"weight", b.constant("w", Tensor::floats(w.v, {8, 8, 1}))}}, "p");
  };
  struct Chain {
    const char* name;
    std::function<Var(BundleWriter&, const Var&)> product;
    std::vector<Step> steps;
  };
  const std::vector<Chain> chains = {
      {"matmul, bias, transpose", matmul, {bias, turn}},
      {"matmul, bias, scale", matmul, {bias, half}},
      {"matmul, bias, scale, residual", matmul, {bias, half, residual}},
      {"matmul, bias, scale, residual, relu", matmul, {bias, half, residual, relu}},
      {"matmul, bias, residual", matmul, {bias, residual}},
      {"matmul, transpose, bias, scale, residual", matmul, {turn, turnedBias, half, turnedResidual}},
      {"matmul, bias, scale, broadcast residual", matmul, {bias, half, rows}},
      {"matmul by an input, bias, scale, residual", matmulByInput, {bias, half, residual}},
      {"matmul, scale, residual, scale, residual", matmul, {half, residual, half, residual}},
      {"linear, bias, scale, transpose", linear, {bias, half, turn}},
      {"linear, relu, scale, residual", linear, {relu, half, residual}},
      {"matmul, bias, swish", matmul, {bias, swish}},
      {"matmul, swish, scale", matmul, {swish, half}},
      {"matmul, scale, residual, swish", matmul, {half, residual, swish}},
      {"matmul, broadcast residual, relu", matmul, {rows, relu}},
      {"matmul, transpose, swish", matmul, {turn, swish}},
      {"linear, swish, residual", linear, {swish, residual}},
      {"pointwise conv, swish, transpose", pointwise, {swish, turn}},
      {"pointwise conv, transpose, bias, scale", pointwise, {turn, bias, half}},
      {"pointwise conv, relu, transpose, relu", pointwise, {relu, turn, relu}},
  };
  for (const auto& chain : chains) {
    std::shared_ptr<Model> models[2];
    TempDir dir;
    for (int apart = 0; apart < 2; ++apart) {
      BundleWriter b;
      auto in = b.input("x", ScalarType::fp32, x.shape);
      b.input("r", ScalarType::fp32, r.shape);
      b.input("q", ScalarType::fp32, q.shape);
      b.input("v", ScalarType::fp32, w.shape);
      auto v = chain.product(b, in);
      for (std::size_t i = 0; i < chain.steps.size(); ++i) {
        if (apart) b.output(v);
        v = chain.steps[i](b, v, "s" + std::to_string(i));
      }
      b.output(v);
      models[apart] = testing::writeAndLoad(b, dir, apart ? "Apart" : "Fused");
    }
    const std::string last = "s" + std::to_string(chain.steps.size() - 1);
    const auto expected = predict(*models[1], {{"x", &x}, {"r", &r}, {"q", &q}, {"v", &w}})->multiArray(last);
    ASSERT_TRUE(expected) << chain.name;
    expectClose(*predict(*models[0], {{"x", &x}, {"r", &r}, {"q", &q}, {"v", &w}})->multiArray(last),
                {expected->shape(), expected->toFloats()}, chain.name);
  }
}

}  // namespace
}  // namespace mlrt
