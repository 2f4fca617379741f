// Each operation family runs through a written and loaded bundle and is
// checked against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// Splits an operation's arguments by how they arrive. Entries in inputs become model inputs and
// are supplied at prediction time, while entries in literals are written into the program itself.
struct Run {
  std::vector<std::pair<std::string, Tensor>> inputs;  // model inputs
  Args literals;                                       // literal arguments
};

// Builds a model of one operation, loads it and returns its outputs.
std::vector<MultiArrayPtr> runOp(const std::string& type, const Run& run, int outputs = 1) {
  TempDir dir;
  BundleWriter w;
  Args args;
  // Each model input takes the name of the argument it feeds, so the same name serves the
  // declaration, the operation's argument and the feature dictionary.
  for (const auto& [name, t] : run.inputs) {
    w.input(name, t.type(), t.shape());
    args.emplace_back(name, Var{name, t.type(), t.shape()});
  }
  for (const auto& a : run.literals) args.push_back(a);
  std::vector<std::string> names;
  // The results are named out0, out1 and so on. The count must match what the operation produces;
  // the LSTM tests ask for three.
  for (int i = 0; i < outputs; ++i) names.push_back("out" + std::to_string(i));
  for (const auto& v : w.ops(type, args, names)) w.output(v);
  auto model = testing::writeAndLoad(w, dir);
  std::map<std::string, FeatureValue> features;
  for (const auto& [name, t] : run.inputs) {
    // Tensors that are not floating point are passed as int32 arrays, and floating-point ones as
    // float32.
    auto a = MultiArray::make(t.shape(), t.isFloat() ? DataType::float32 : DataType::int32);
    if (t.isFloat())
      a->assign(t.floatValues());
    else
      a->assign(t.intValues());
    features[name] = a;
  }
  auto out = model->prediction(DictionaryFeatureProvider(features));
  std::vector<MultiArrayPtr> arrays;
  // The arrays are returned after the model and its folder have gone out of scope, so the caller
  // relies on the shared pointers alone to keep them alive.
  for (const auto& n : names) arrays.push_back(out->multiArray(n));
  return arrays;
}

Tensor F(std::vector<float> v, Shape s) { return Tensor::floats(std::move(v), std::move(s)); }
Tensor I(std::vector<std::int32_t> v, Shape s) { return Tensor::ints(std::move(v), std::move(s)); }

// Compares shape, size and then each value. The tolerance is relative for large values and
// absolute for small ones: with tol = 1e-5 an expected 100 may be off by 1e-3, while an expected
// 0.01 may be off by 1e-5. A fatal failure leaves only this helper, so the calling test goes on to
// its next case.
void expectNear(const MultiArray& a, const Shape& shape, const std::vector<float>& expected, const std::string& label,
                float tol = 1e-5f) {
  ASSERT_EQ(a.shape(), shape) << label;
  const auto got = a.toFloats();
  ASSERT_EQ(got.size(), expected.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], tol * std::max(1.0f, std::fabs(expected[i]))) << label << " [" << i << "]";
}

// One row of a table test: the operation, how its arguments are supplied, and the shape and values
// expected from its first output. Integer and Boolean results are listed as floats, because the
// comparison reads them through toFloats.
struct Case {
  std::string label;
  std::string op;
  Run run;
  Shape shape;
  std::vector<float> expected;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto out = runOp(c.op, c.run);
    expectNear(*out[0], c.shape, c.expected, c.label);
  }
}

TEST(OperationsTest, ElementwiseArithmeticWithBroadcasting) {
  const Tensor a = F({1, -2, 3, -4, 5, -6}, {2, 3});
  const Tensor row = F({10, 20, 30}, {3});
  const Tensor col = F({2, -1}, {2, 1});
  // Computes the expected [2, 3] result by hand for either operand. The row of three is indexed by
  // column and the column of two by row, which is what broadcasting must do with shapes [3] and
  // [2, 1].
  auto loop = [&](std::function<float(float, float)> f, const Tensor& y) {
    std::vector<float> out;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        const float yv = y.shape() == Shape{3} ? y.floatValues()[static_cast<std::size_t>(c)]
                                               : y.floatValues()[static_cast<std::size_t>(r)];
        out.push_back(f(a.floatValues()[static_cast<std::size_t>(r * 3 + c)], yv));
      }
    return out;
  };
  // Division rounds towards minus infinity and the remainder takes the divisor's sign. With a
  // divisor of 4, -2 gives the quotient -1 and the remainder 2, and -6 gives -2 and 2. The integer
  // cases follow the same rule: -7 divided by 2 is -4, and -7 mod 3 is 2.
  runCases({
      {"add row", "add", {{{"x", a}, {"y", row}}, {}}, {2, 3}, loop(std::plus<float>(), row)},
      {"sub col", "sub", {{{"x", a}, {"y", col}}, {}}, {2, 3}, loop(std::minus<float>(), col)},
      {"mul col", "mul", {{{"x", a}, {"y", col}}, {}}, {2, 3}, loop(std::multiplies<float>(), col)},
      {"real_div", "real_div", {{{"x", a}, {"y", row}}, {}}, {2, 3}, loop(std::divides<float>(), row)},
      {"maximum",
       "maximum",
       {{{"x", a}, {"y", col}}, {}},
       {2, 3},
       loop([](float x, float y) { return std::max(x, y); }, col)},
      {"minimum",
       "minimum",
       {{{"x", a}, {"y", col}}, {}},
       {2, 3},
       loop([](float x, float y) { return std::min(x, y); }, col)},
      {"pow", "pow", {{{"x", a}}, {{"y", 2.0f}}}, {2, 3}, {1, 4, 9, 16, 25, 36}},
      {"floor_div", "floor_div", {{{"x", a}}, {{"y", 4.0f}}}, {2, 3}, {0, -1, 0, -1, 1, -2}},
      {"mod", "mod", {{{"x", a}}, {{"y", 4.0f}}}, {2, 3}, {1, 2, 3, 0, 1, 2}},
      {"scalar first", "sub", {{{"y", a}}, {{"x", 1.0f}}}, {2, 3}, {0, 3, -2, 5, -4, 7}},
      {"int add", "add", {{{"x", I({1, 2, 3}, {3})}}, {{"y", 5}}}, {3}, {6, 7, 8}},
      {"int floor_div", "floor_div", {{{"x", I({7, -7, 6}, {3})}}, {{"y", 2}}}, {3}, {3, -4, 3}},
      {"int mod", "mod", {{{"x", I({7, -7, 6}, {3})}}, {{"y", 3}}}, {3}, {1, 2, 0}},
  });
  // Shapes are matched from the last axis, where 3 and 2 differ and neither is 1, so [2, 3] and
  // [2] do not broadcast.
  EXPECT_THROW(runOp("add", {{{"x", a}, {"y", F({1, 2}, {2})}}, {}}), ModelError);
}

// Integer arithmetic is defined for every pair of operands, as 32-bit two's
// complement: INT32_MIN / -1 ended the process (SIGFPE), and an exponent of
// two billion took seconds per element.
TEST(OperationsTest, IntegerArithmeticWrapsAroundAndEveryDivisionIsDefined) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // This local type hides the Case above, because its values must be held as int32. A float has 24
  // significant bits and could not tell INT32_MAX from its neighbours.
  struct Case {
    const char* op;
    std::vector<std::int32_t> x, y, expected;
  };
  // INT32_MIN divided by -1 is 2^31, which wraps back to INT32_MIN, and division by zero gives 0
  // for both quotient and remainder. 7 divided by -2 rounds down to -4, leaving 7 - 8 = -1. 65536
  // squared is 2^32 and wraps to 0. 2 to the power 31 wraps to INT32_MIN, 5 to the power -1
  // becomes 0, and 7 to the power 0 is 1.
  const std::vector<Case> cases = {
      {"floor_div", {kMin, kMin, kMin, 7, -7}, {-1, 1, 0, -2, 2}, {kMin, kMin, 0, -4, -4}},
      {"mod", {kMin, kMin, kMin, 7, -7}, {-1, 1, 0, -2, 2}, {0, 0, 0, -1, 1}},
      {"add", {kMax, kMin}, {1, -1}, {kMin, kMax}},
      {"sub", {kMin, kMax}, {1, -1}, {kMax, kMin}},
      {"mul", {kMin, 65536}, {-1, 65536}, {kMin, 0}},
      {"pow", {3, 2, -1, 5, 7}, {2000000000, 31, kMax, -1, 0}, {632360961, kMin, -1, 0, 1}},
  };
  for (const auto& c : cases) {
    const Shape shape{static_cast<std::int64_t>(c.x.size())};
    const auto out = runOp(c.op, {{{"x", I(c.x, shape)}, {"y", I(c.y, shape)}}, {}});
    // toInt32s keeps the comparison exact, where expectNear would go through floats and a
    // tolerance.
    EXPECT_EQ(out[0]->toInt32s(), c.expected) << c.op;
  }
}

TEST(OperationsTest, ComparisonsLogicAndSelect) {
  // The pairs cover less, equal and greater, so a strict comparison and its "or equal" form must
  // differ at the second element.
  const Tensor x = F({1, 2, 3, 4}, {4});
  const Tensor y = F({4, 2, 2, 1}, {4});
  // Any nonzero integer counts as true, so logical_not of 3 is 0. In the broadcast select, the
  // condition has one value per row: the first row takes 5 twice from a, and the second takes 7
  // and 8 from b.
  runCases({
      {"less", "less", {{{"x", x}, {"y", y}}, {}}, {4}, {1, 0, 0, 0}},
      {"less_equal", "less_equal", {{{"x", x}, {"y", y}}, {}}, {4}, {1, 1, 0, 0}},
      {"greater", "greater", {{{"x", x}, {"y", y}}, {}}, {4}, {0, 0, 1, 1}},
      {"greater_equal", "greater_equal", {{{"x", x}, {"y", y}}, {}}, {4}, {0, 1, 1, 1}},
      {"equal", "equal", {{{"x", x}, {"y", y}}, {}}, {4}, {0, 1, 0, 0}},
      {"not_equal", "not_equal", {{{"x", x}, {"y", y}}, {}}, {4}, {1, 0, 1, 1}},
      {"int equal", "equal", {{{"x", I({3, 4}, {2})}}, {{"y", 4}}}, {2}, {0, 1}},
      {"logical_and",
       "logical_and",
       {{{"x", I({0, 1, 1, 0}, {4})}, {"y", I({1, 1, 0, 0}, {4})}}, {}},
       {4},
       {0, 1, 0, 0}},
      {"logical_or", "logical_or", {{{"x", I({0, 1, 1, 0}, {4})}, {"y", I({1, 1, 0, 0}, {4})}}, {}}, {4}, {1, 1, 1, 0}},
      {"logical_not", "logical_not", {{{"x", I({0, 3}, {2})}}, {}}, {2}, {1, 0}},
      {"select", "select", {{{"cond", I({1, 0, 1, 0}, {4})}, {"a", x}, {"b", y}}, {}}, {4}, {1, 2, 3, 1}},
      {"select broadcast",
       "select",
       {{{"cond", I({1, 0}, {2, 1})}, {"a", F({5}, {1})}, {"b", F({7, 8}, {1, 2})}}, {}},
       {2, 2},
       {5, 5, 7, 8}},
  });
  // Comparison results are Boolean: int32 arrays.
  auto out = runOp("less", {{{"x", x}, {"y", y}}, {}});
  EXPECT_EQ(out[0]->dataType(), DataType::int32);
}

TEST(OperationsTest, ActivationsAndUnaryFunctions) {
  // The samples include zero, both signs and two values exactly halfway between integers, which
  // separate round, floor and truncation.
  const std::vector<float> v = {-2.5f, -0.5f, 0.0f, 0.75f, 3.0f};
  const Tensor x = F(v, {5});
  // Applies a scalar function to every sample, so most... expected lists come straight from the
  // formula.
  auto map = [&](std::function<float(float)> f) {
    std::vector<float> out;
    for (float e : v) out.push_back(f(e));
    return out;
  };
  auto sig = [](float e) { return 1.0f / (1.0f + std::exp(-e)); };
  // The square roots and the logarithm get inputs of their own, since the samples above include
  // zero and negative values.
  const std::vector<float> positive = {0.5f, 1.0f, 4.0f};
  // Halves round to the even neighbour, so -2.5 becomes -2 and -0.5 becomes -0. The cast to int32
  // cuts the fraction instead: 0.75 becomes 0, where round gives 1. Casting 0.1 to fp16 shows the
  // loss of precision, giving 0.0999755859.
  runCases({
      {"relu", "relu", {{{"x", x}}, {}}, {5}, map([](float e) { return std::max(e, 0.0f); })},
      {"sigmoid", "sigmoid", {{{"x", x}}, {}}, {5}, map(sig)},
      {"tanh", "tanh", {{{"x", x}}, {}}, {5}, map([](float e) { return std::tanh(e); })},
      {"silu", "silu", {{{"x", x}}, {}}, {5}, map([&](float e) { return e * sig(e); })},
      {"gelu", "gelu", {{{"x", x}}, {}}, {5}, map([](float e) {
         return 0.5f * e * (1.0f + std::erf(e / std::sqrt(2.0f)));
       })},
      {"gelu tanh", "gelu", {{{"x", x}}, {{"mode", "TANH_APPROXIMATION"}}}, {5}, map([](float e) {
         return 0.5f * e * (1.0f + std::tanh(std::sqrt(2.0f / 3.14159265f) * (e + 0.044715f * e * e * e)));
       })},
      {"exp", "exp", {{{"x", x}}, {}}, {5}, map([](float e) { return std::exp(e); })},
      {"abs", "abs", {{{"x", x}}, {}}, {5}, map([](float e) { return std::fabs(e); })},
      {"erf", "erf", {{{"x", x}}, {}}, {5}, map([](float e) { return std::erf(e); })},
      {"softplus", "softplus", {{{"x", x}}, {}}, {5}, map([](float e) { return std::log1p(std::exp(e)); })},
      {"square", "square", {{{"x", x}}, {}}, {5}, map([](float e) { return e * e; })},
      {"floor", "floor", {{{"x", x}}, {}}, {5}, map([](float e) { return std::floor(e); })},
      {"round", "round", {{{"x", x}}, {}}, {5}, {-2, -0, 0, 1, 3}},
      {"clip", "clip", {{{"x", x}}, {{"alpha", -1.0f}, {"beta", 1.0f}}}, {5}, map([](float e) {
         return std::clamp(e, -1.0f, 1.0f);
       })},
      {"leaky_relu", "leaky_relu", {{{"x", x}}, {{"alpha", 0.1f}}}, {5}, map([](float e) {
         return e >= 0 ? e : 0.1f * e;
       })},
      {"sqrt", "sqrt", {{{"x", F(positive, {3})}}, {}}, {3}, {std::sqrt(0.5f), 1.0f, 2.0f}},
      {"rsqrt", "rsqrt", {{{"x", F(positive, {3})}}, {{"epsilon", 0.0f}}}, {3}, {1.0f / std::sqrt(0.5f), 1.0f, 0.5f}},
      {"log", "log", {{{"x", F(positive, {3})}}, {}}, {3}, {std::log(0.5f), 0.0f, std::log(4.0f)}},
      {"cast to int", "cast", {{{"x", x}}, {{"dtype", "int32"}}}, {5}, {-2, 0, 0, 0, 3}},
      {"cast to fp16", "cast", {{{"x", F({0.1f}, {1})}}, {{"dtype", "fp16"}}}, {1}, {0.0999755859f}},
  });
  // The values alone would not show the element type, so check that an fp16 result is returned as
  // a float16 array.
  EXPECT_EQ(runOp("cast", {{{"x", x}}, {{"dtype", "fp16"}}})[0]->dataType(), DataType::float16);
}

TEST(OperationsTest, SoftmaxAndNormalisation) {
  const std::vector<float> v = {1, 2, 3, -1, 0, 4};
  const Tensor x = F(v, {2, 3});
  // For the row {1, 2, 3} the exponentials add up to about 30.19, so the first softmax value is
  // 2.718 / 30.19, or about 0.09. The logarithmic form is 1 - log(30.19), about -2.41. The sums
  // are kept in double so that the reference adds little rounding error of its own.
  auto softmaxRows = [&](bool logarithm) {
    std::vector<float> out;
    for (int r = 0; r < 2; ++r) {
      double sum = 0;
      for (int c = 0; c < 3; ++c) sum += std::exp(v[static_cast<std::size_t>(r * 3 + c)]);
      for (int c = 0; c < 3; ++c) {
        const float e = v[static_cast<std::size_t>(r * 3 + c)];
        out.push_back(logarithm ? static_cast<float>(e - std::log(sum)) : static_cast<float>(std::exp(e) / sum));
      }
    }
    return out;
  };
  // Softmax along axis 0 normalises each column over its two rows. The first column holds 1 and
  // -1, so its top value is e / (e + 1/e), about 0.88.
  std::vector<float> columns;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      const float a = v[static_cast<std::size_t>(c)], b = v[static_cast<std::size_t>(3 + c)];
      const float e = r == 0 ? a : b;
      columns.push_back(std::exp(e) / (std::exp(a) + std::exp(b)));
    }
  std::vector<float> layer;
  const float gamma[3] = {1, 2, 0.5f}, beta[3] = {0, 1, -1};
  for (int r = 0; r < 2; ++r) {
    // Mean and variance are taken over each row, and the variance divides by 3, not by 2. Row {1,
    // 2, 3} has mean 2 and variance 2/3, so its first value becomes about -1.2247 before gamma and
    // beta are applied.
    float mean = 0, var = 0;
    for (int c = 0; c < 3; ++c) mean += v[static_cast<std::size_t>(r * 3 + c)] / 3;
    for (int c = 0; c < 3; ++c)
      var += (v[static_cast<std::size_t>(r * 3 + c)] - mean) * (v[static_cast<std::size_t>(r * 3 + c)] - mean) / 3;
    for (int c = 0; c < 3; ++c)
      layer.push_back((v[static_cast<std::size_t>(r * 3 + c)] - mean) / std::sqrt(var + 1e-5f) * gamma[c] + beta[c]);
  }
  // batch_norm over [1, 2, 3]: channel c uses mean[c], variance[c].
  std::vector<float> batch;
  // The statistics are given as arguments and are not computed from the data. In channel 0 the
  // value 2 becomes (2 - 1) / 2 * 2 + 0.5, about 1.5.
  const float mean[2] = {1, -1}, variance[2] = {4, 0.25f};
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 3; ++t)
      batch.push_back((v[static_cast<std::size_t>(c * 3 + t)] - mean[c]) / std::sqrt(variance[c] + 1e-5f) * 2.0f +
                      0.5f);
  // The same six values serve as [2, 3] for the softmax and layer_norm cases and as [1, 2, 3] for
  // batch_norm, where the axis of two is the channel.
  runCases({
      {"softmax", "softmax", {{{"x", x}}, {{"axis", -1}}}, {2, 3}, softmaxRows(false)},
      {"log_softmax", "log_softmax", {{{"x", x}}, {{"axis", 1}}}, {2, 3}, softmaxRows(true)},
      {"softmax axis 0", "softmax", {{{"x", x}}, {{"axis", 0}}}, {2, 3}, columns},
      {"layer_norm",
       "layer_norm",
       {{{"x", x}},
        {{"axes", {-1}}, {"gamma", F({1, 2, 0.5f}, {3})}, {"beta", F({0, 1, -1}, {3})}, {"epsilon", 1e-5f}}},
       {2, 3},
       layer},
      {"batch_norm",
       "batch_norm",
       {{{"x", F(v, {1, 2, 3})}},
        {{"mean", F({1, -1}, {2})},
         {"variance", F({4, 0.25f}, {2})},
         {"gamma", F({2, 2}, {2})},
         {"beta", F({0.5f, 0.5f}, {2})},
         {"epsilon", 1e-5f}}},
       {1, 2, 3},
       batch},
  });
}

TEST(OperationsTest, ReductionsAndArgmax) {
  const Tensor x = F({1, 5, 3, -2, 0, 7}, {2, 3});
  // A reduced axis disappears unless keep_dims leaves it with size 1. Without axes everything is
  // reduced: the six values add up to 14, and the mean 14 / 6 has the empty shape of a scalar.
  // Argmax along axis 0 compares the two rows in each column and gives 0, 0 and 1, as only 7 in
  // the last column beats the value above it.
  runCases({
      {"sum rows", "reduce_sum", {{{"x", x}}, {{"axes", {1}}}}, {2}, {9, 5}},
      {"sum keep", "reduce_sum", {{{"x", x}}, {{"axes", {0}}, {"keep_dims", true}}}, {1, 3}, {-1, 5, 10}},
      {"mean all", "reduce_mean", {{{"x", x}}, {}}, {}, {14.0f / 6}},
      {"max", "reduce_max", {{{"x", x}}, {{"axes", {-1}}}}, {2}, {5, 7}},
      {"min", "reduce_min", {{{"x", x}}, {{"axes", {0}}}}, {3}, {-2, 0, 3}},
      {"prod", "reduce_prod", {{{"x", x}}, {{"axes", {1}}}}, {2}, {15, 0}},
      {"l2", "reduce_l2_norm", {{{"x", x}}, {{"axes", {1}}}}, {2}, {std::sqrt(35.0f), std::sqrt(53.0f)}},
      {"log_sum_exp",
       "reduce_log_sum_exp",
       {{{"x", x}}, {{"axes", {1}}}},
       {2},
       {std::log(std::exp(1.0f) + std::exp(5.0f) + std::exp(3.0f)), std::log(std::exp(-2.0f) + 1.0f + std::exp(7.0f))}},
      {"argmax", "reduce_argmax", {{{"x", x}}, {{"axis", -1}}}, {2}, {1, 2}},
      {"argmax keep", "reduce_argmax", {{{"x", x}}, {{"axis", 0}, {"keep_dims", true}}}, {1, 3}, {0, 0, 1}},
      {"argmin", "reduce_argmin", {{{"x", x}}, {{"axis", 1}}}, {2}, {0, 0}},
  });
}

TEST(OperationsTest, ShapeOperations) {
  // Each element equals its own flat index, so a wrong result shows directly which element was
  // read.
  std::vector<float> v(24);
  for (int i = 0; i < 24; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
  const Tensor x = F(v, {2, 3, 4});
  // Turns a position in the [2, 3, 4] array into its value, with row-major strides of 12, 4 and 1.
  auto at = [&](int a, int b, int c) { return v[static_cast<std::size_t>(a * 12 + b * 4 + c)]; };
  // With perm {2, 0, 1} the first output axis is the input's last one. The loops nest in output
  // order, which is c, then a, then b.
  std::vector<float> transposed;
  for (int c = 0; c < 4; ++c)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 3; ++b) transposed.push_back(at(a, b, c));
  // A stride of 2 over the middle axis picks rows 0 and 2, and starting at 1 drops the first
  // column.
  std::vector<float> sliced;  // x[:, 0:3:2, 1:]
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; b += 2)
      for (int c = 1; c < 4; ++c) sliced.push_back(at(a, b, c));
  // A begin of -1 is the last column. The end mask makes the operation ignore the given end of 0,
  // which would otherwise stop the backward walk before column 0. The first row thus reads 15, 14,
  // 13, 12.
  std::vector<float> reversed;  // x[1, :, ::-1] with the first axis squeezed
  for (int b = 0; b < 3; ++b)
    for (int c = 3; c >= 0; --c) reversed.push_back(at(1, b, c));
  // The result follows the order of the indices, so row 2 comes before row 0.
  std::vector<float> gathered;  // gather indices [2, 0] along axis 1
  for (int a = 0; a < 2; ++a)
    for (int b : {2, 0})
      for (int c = 0; c < 4; ++c) gathered.push_back(at(a, b, c));
  // A smaller array keeps the hand-written expectations below short. Picking index -1 from it
  // means the last row, {4, 5, 6}, and gathering along axis 1 with {2, 0} and {1, 1} picks 3 and 1
  // from the first row, then 5 twice from the second.
  const Tensor small = F({1, 2, 3, 4, 5, 6}, {2, 3});
  // In a reshape, -1 is worked out from the rest (24 / 4 = 6) and 0 keeps the input's dimension.
  // Padding lists a before and an after amount for each axis, so {1, 0, 0, 2} adds one row on top
  // and two columns on the right. Reflection does not repeat the edge: {1, 2, 3} padded by 2 and 1
  // gives 3, 2, 1, 2, 3, 2. The end of range_1d is exclusive, so 7 is not produced.
  runCases({
      {"reshape", "reshape", {{{"x", x}}, {{"shape", {4, -1}}}}, {4, 6}, v},
      {"reshape keep", "reshape", {{{"x", x}}, {{"shape", {0, 12}}}}, {2, 12}, v},
      {"transpose", "transpose", {{{"x", x}}, {{"perm", {2, 0, 1}}}}, {4, 2, 3}, transposed},
      {"expand_dims", "expand_dims", {{{"x", x}}, {{"axes", {0, -1}}}}, {1, 2, 3, 4, 1}, v},
      {"squeeze", "squeeze", {{{"x", F({1, 2, 3}, {1, 3, 1})}}, {}}, {3}, {1, 2, 3}},
      {"slice_by_index",
       "slice_by_index",
       {{{"x", x}}, {{"begin", {0, 0, 1}}, {"end", {2, 3, 4}}, {"stride", {1, 2, 1}}}},
       {2, 2, 3},
       sliced},
      {"reverse slice",
       "slice_by_index",
       {{{"x", x}},
        {{"begin", {1, 0, -1}},
         {"end", {2, 3, 0}},
         {"stride", {1, 1, -1}},
         {"end_mask", {0, 0, 1}},
         {"squeeze_mask", {1, 0, 0}}}},
       {3, 4},
       reversed},
      {"slice_by_size", "slice_by_size", {{{"x", small}}, {{"begin", {1, 1}}, {"size", {1, -1}}}}, {1, 2}, {5, 6}},
      {"gather", "gather", {{{"x", x}, {"indices", I({2, 0}, {2})}}, {{"axis", 1}}}, {2, 2, 4}, gathered},
      {"gather negative", "gather", {{{"x", small}, {"indices", I({-1}, {1})}}, {{"axis", 0}}}, {1, 3}, {4, 5, 6}},
      {"gather_along_axis",
       "gather_along_axis",
       {{{"x", small}, {"indices", I({2, 0, 1, 1}, {2, 2})}}, {{"axis", 1}}},
       {2, 2},
       {3, 1, 5, 5}},
      {"pad constant",
       "pad",
       {{{"x", small}}, {{"pad", {1, 0, 0, 2}}, {"constant_val", 9.0f}}},
       {3, 5},
       {9, 9, 9, 9, 9, 1, 2, 3, 9, 9, 4, 5, 6, 9, 9}},
      {"pad reflect",
       "pad",
       {{{"x", F({1, 2, 3}, {1, 3})}}, {{"pad", {2, 1}}, {"mode", "reflect"}}},
       {1, 6},
       {3, 2, 1, 2, 3, 2}},
      {"pad replicate",
       "pad",
       {{{"x", F({1, 2, 3}, {1, 3})}}, {{"pad", {1, 2}}, {"mode", "replicate"}}},
       {1, 6},
       {1, 1, 2, 3, 3, 3}},
      {"tile", "tile", {{{"x", F({1, 2}, {1, 2})}}, {{"reps", {2, 2}}}}, {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2}},
      {"shape", "shape", {{{"x", x}}, {}}, {3}, {2, 3, 4}},
      {"range", "range_1d", {{}, {{"start", 1}, {"end", 7}, {"step", 2}}}, {3}, {1, 3, 5}},
  });
}

TEST(OperationsTest, ConcatStackAndSplit) {
  TempDir dir;
  BundleWriter w;
  auto a = w.input("a", ScalarType::fp32, {2, 3});
  auto b = w.input("b", ScalarType::fp32, {2, 1});
  // The two inputs differ in width, 3 and 1, so joining them on the last axis gives [2, 4] with
  // the rows {1, 2, 3, 7} and {4, 5, 6, 8}. Both splits below take this result as their input.
  auto cat = w.op("concat", {{"values", std::vector<Var>{a, b}}, {"axis", -1}}, "cat");
  // Stacking adds a new axis at position 1, so two [2, 3] operands become [2, 2, 3] and each row
  // appears twice in succession. Using the same variable twice is allowed.
  auto stacked = w.op("stack", {{"values", std::vector<Var>{a, a}}, {"axis", 1}}, "stacked");
  // The sizes are listed because the parts are unequal. The split after this one gives only a
  // count, which divides the axis evenly.
  auto parts = w.ops("split", {{"x", cat}, {"axis", 1}, {"split_sizes", {1, 3}}}, {"left", "right"});
  auto halves = w.ops("split", {{"x", cat}, {"axis", 0}, {"num_splits", 2}}, {"top", "bottom"});
  // The part "top" is not declared as an output, so the model also has to cope with a split result
  // that nobody reads.
  for (const auto& v : {cat, stacked, parts[0], parts[1], halves[1]}) w.output(v);
  auto model = testing::writeAndLoad(w, dir);
  auto out = model->prediction(DictionaryFeatureProvider(
      {{"a", testing::floatArray({2, 3}, {1, 2, 3, 4, 5, 6})}, {"b", testing::floatArray({2, 1}, {7, 8})}}));
  expectNear(*out->multiArray("cat"), {2, 4}, {1, 2, 3, 7, 4, 5, 6, 8}, "concat");
  expectNear(*out->multiArray("stacked"), {2, 2, 3}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}, "stack");
  expectNear(*out->multiArray("left"), {2, 1}, {1, 4}, "split left");
  expectNear(*out->multiArray("right"), {2, 3}, {2, 3, 7, 5, 6, 8}, "split right");
  expectNear(*out->multiArray("bottom"), {1, 4}, {4, 5, 6, 8}, "split bottom");
}

// Plain convolution over [N, C, H, W] with "custom" padding.
std::vector<float> referenceConv(const std::vector<float>& x, Shape xs, const std::vector<float>& w, Shape ws,
                                 const std::vector<float>& bias, int groups, int sH, int sW, int dH, int dW, int pT,
                                 int pB, int pL, int pR, Shape& outShape) {
  // ws is [outputs, input channels per group, kernel height, kernel width], so CG is the whole
  // channel count only when there is one group.
  const auto N = xs[0], C = xs[1], H = xs[2], W = xs[3], O = ws[0], CG = ws[1], KH = ws[2], KW = ws[3];
  // A dilated kernel covers (K - 1) * d + 1 elements, and the division drops a last step that does
  // not fit. A height of 7 with one row of padding on top, a kernel of 3 and a stride of 2 gives
  // (8 - 2 - 1) / 2 + 1 = 3.
  const auto OH = (H + pT + pB - (KH - 1) * dH - 1) / sH + 1, OW = (W + pL + pR - (KW - 1) * dW - 1) / sW + 1;
  // The shape is handed back through the reference parameter, and the caller uses it as the
  // expected output shape.
  outShape = {N, O, OH, OW};
  std::vector<float> out(static_cast<std::size_t>(N * O * OH * OW));
  const auto OG = O / groups;
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t o = 0; o < O; ++o)
      for (std::int64_t oh = 0; oh < OH; ++oh)
        for (std::int64_t ow = 0; ow < OW; ++ow) {
          double acc = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o)];
          // Each group turns CG input channels into OG outputs. With 6 filters in 2 groups, filter
          // 4 belongs to group 1, and with CG = 2 it reads input channels 2 and 3.
          const auto g = o / OG;
          for (std::int64_t c = 0; c < CG; ++c)
            for (std::int64_t kh = 0; kh < KH; ++kh)
              for (std::int64_t kw = 0; kw < KW; ++kw) {
                // Maps an output position and a kernel tap back to the input. Positions in the
                // padding come out negative or past the end.
                const auto ih = oh * sH - pT + kh * dH, iw = ow * sW - pL + kw * dW;
                // Padding counts as zero, so such taps add nothing and are skipped before the
                // input is indexed.
                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                acc += x[static_cast<std::size_t>(((n * C + g * CG + c) * H + ih) * W + iw)] *
                       w[static_cast<std::size_t>(((o * CG + c) * KH + kh) * KW + kw)];
              }
          out[static_cast<std::size_t>(((n * O + o) * OH + oh) * OW + ow)] = static_cast<float>(acc);
        }
  (void)C;
  return out;
}

TEST(OperationsTest, ProductsAndConvolutions) {
  // linear and matmul against loops
  const auto xv = testing::randomValues(2 * 3 * 5, 7);
  const auto wv = testing::randomValues(4 * 5, 8);
  // The leading axes 2 and 3 are treated as six rows of five, each multiplied by the same four
  // weight rows.
  std::vector<float> mm;  // x [2, 3, 5] times wᵀ (w [4, 5]) -> [2, 3, 4]
  for (int i = 0; i < 6; ++i)
    for (int o = 0; o < 4; ++o) {
      float acc = 0;
      for (int k = 0; k < 5; ++k)
        acc += xv[static_cast<std::size_t>(i * 5 + k)] * wv[static_cast<std::size_t>(o * 5 + k)];
      mm.push_back(acc);
    }
  // The linear case has the same product plus a bias of 0, 1, 2 and 3. The index modulo 4 picks
  // the output column.
  std::vector<float> linear = mm;
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] += static_cast<float>(i % 4);
  // Each case describes a convolution twice: as plain numbers for referenceConv and as literals
  // for the operation. The two must agree, or the test would compare different convolutions.
  // Shapes are written with four axes even for 1-D cases, whose height is 1.
  struct ConvCase {
    std::string label;
    Shape xs, ws;
    // The order is groups, strides, dilations and then the padding for top, bottom, left and
    // right. These amounts are spelled out even where the literals say only "same" or "valid".
    int groups, sH, sW, dH, dW, pT, pB, pL, pR;
    Args literals;
    bool oneD;
  };
  // In the first case a kernel of 3 with dilation 2 covers 5 elements, so "same" padding needs 4
  // in total, 2 on each side, to keep the width of 9.
  const std::vector<ConvCase> convs = {
      {"conv1d same dilated groups",
       {1, 4, 1, 9},
       {6, 2, 1, 3},
       2,
       1,
       1,
       1,
       2,
       0,
       0,
       2,
       2,
       {{"pad_type", "same"}, {"groups", 2}, {"dilations", {2}}, {"strides", {1}}},
       true},
      {"conv1d depthwise",
       {2, 3, 1, 8},
       {3, 1, 1, 5},
       3,
       1,
       1,
       1,
       1,
       0,
       0,
       2,
       2,
       {{"pad_type", "custom"}, {"pad", {2, 2}}, {"groups", 3}},
       true},
      {"conv1d pointwise valid", {1, 3, 1, 4}, {5, 3, 1, 1}, 1, 1, 1, 1, 1, 0, 0, 0, 0, {{"pad_type", "valid"}}, true},
      {"conv2d strided",
       {1, 2, 7, 6},
       {3, 2, 3, 3},
       1,
       2,
       2,
       1,
       1,
       1,
       0,
       1,
       1,
       {{"pad_type", "custom"}, {"pad", {1, 0, 1, 1}}, {"strides", {2, 2}}},
       false},
      // Each filter over one input channel: depthwise (strided, dilated),
      // two filters per channel, and a first layer over one channel.
      {"conv2d depthwise strided dilated",
       {1, 3, 9, 11},
       {3, 1, 3, 3},
       3,
       2,
       2,
       1,
       2,
       1,
       1,
       2,
       1,
       {{"pad_type", "custom"}, {"pad", {1, 1, 2, 1}}, {"strides", {2, 2}}, {"dilations", {1, 2}}, {"groups", 3}},
       false},
      {"conv2d two filters per channel",
       {1, 2, 7, 7},
       {4, 1, 3, 3},
       2,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       {{"pad_type", "custom"}, {"pad", {1, 1, 1, 1}}, {"groups", 2}},
       false},
      {"conv2d one channel to many strided",
       {2, 1, 9, 10},
       {5, 1, 3, 3},
       1,
       2,
       2,
       1,
       1,
       1,
       1,
       1,
       1,
       {{"pad_type", "custom"}, {"pad", {1, 1, 1, 1}}, {"strides", {2, 2}}},
       false},
      // Rows wide enough for the vector paths (blocks of 64 and 16 outputs,
      // a stride of 2 dealt out 32 columns at a time) with their tails, after
      // an odd and an even left padding.
      {"conv2d depthwise wide strided",
       {1, 2, 5, 203},
       {2, 1, 3, 3},
       2,
       2,
       2,
       1,
       1,
       1,
       1,
       1,
       1,
       {{"pad_type", "custom"}, {"pad", {1, 1, 1, 1}}, {"strides", {2, 2}}, {"groups", 2}},
       false},
      {"conv2d depthwise wide strided dilated",
       {1, 2, 4, 100},
       {2, 1, 2, 3},
       2,
       1,
       2,
       1,
       2,
       0,
       1,
       2,
       0,
       {{"pad_type", "custom"}, {"pad", {0, 1, 2, 0}}, {"strides", {1, 2}}, {"dilations", {1, 2}}, {"groups", 2}},
       false},
      {"conv2d one channel to many wide",
       {1, 1, 4, 150},
       {3, 1, 3, 3},
       1,
       1,
       1,
       1,
       1,
       0,
       0,
       2,
       1,
       {{"pad_type", "custom"}, {"pad", {0, 0, 2, 1}}},
       false},
      {"conv1d depthwise strided",
       {1, 2, 1, 13},
       {2, 1, 1, 3},
       2,
       1,
       3,
       1,
       1,
       0,
       0,
       1,
       0,
       {{"pad_type", "custom"}, {"pad", {1, 0}}, {"strides", {3}}, {"groups", 2}},
       true},
  };
  // A rank-1 operand acts as a row and the added axis is dropped again: {1, 2} times {{1, 2}, {3,
  // 4}} is {7, 10}. In the batch case, x holds the identity and twice the identity with batch
  // shape [2, 1], and y holds three column vectors. They broadcast to [2, 3], giving the vectors
  // once unchanged and once doubled.
  runCases({
      {"matmul transpose_y",
       "matmul",
       {{{"x", F(xv, {2, 3, 5})}, {"y", F(wv, {4, 5})}}, {{"transpose_y", true}}},
       {2, 3, 4},
       mm},
      {"linear",
       "linear",
       {{{"x", F(xv, {2, 3, 5})}}, {{"weight", F(wv, {4, 5})}, {"bias", F({0, 1, 2, 3}, {4})}}},
       {2, 3, 4},
       linear},
      {"matmul vector", "matmul", {{{"x", F({1, 2}, {2})}, {"y", F({1, 2, 3, 4}, {2, 2})}}, {}}, {2}, {7, 10}},
      {"matmul batch broadcast",
       "matmul",
       {{{"x", F({1, 0, 0, 1, 2, 0, 0, 2}, {2, 1, 2, 2})}, {"y", F({1, 2, 3, 4, 5, 6}, {3, 2, 1})}}, {}},
       {2, 3, 2, 1},
       {1, 2, 3, 4, 5, 6, 2, 4, 6, 8, 10, 12}},
  });
  for (const auto& c : convs) {
    const auto x = testing::randomValues(static_cast<std::size_t>(c.xs[0] * c.xs[1] * c.xs[2] * c.xs[3]), 11);
    const auto w = testing::randomValues(static_cast<std::size_t>(c.ws[0] * c.ws[1] * c.ws[2] * c.ws[3]), 12);
    std::vector<float> bias(static_cast<std::size_t>(c.ws[0]));
    // A different bias for each filter reveals a bias added to the wrong output channel.
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i);
    Shape outShape;
    const auto expected =
        referenceConv(x, c.xs, w, c.ws, bias, c.groups, c.sH, c.sW, c.dH, c.dW, c.pT, c.pB, c.pL, c.pR, outShape);
    Shape xShape = c.xs, wShape = c.ws;
    // The operation takes 1-D data as [N, C, W]. Axis 2 is the height, which is 1 in the input,
    // the kernel and the output alike, so removing it changes no values.
    if (c.oneD) {
      xShape.erase(xShape.begin() + 2);
      wShape.erase(wShape.begin() + 2);
      outShape.erase(outShape.begin() + 2);
    }
    // The case is const, so the weight and bias are added to a copy of its literals.
    Args literals = c.literals;
    literals.emplace_back("weight", F(w, wShape));
    literals.emplace_back("bias", F(bias, {c.ws[0]}));
    auto out = runOp("conv", {{{"x", F(x, xShape)}}, literals});
    expectNear(*out[0], outShape, expected, c.label, 1e-4f);
  }
}

// Products take different routes by shape (a few rows or columns as
// matrix-vector products, large ones split across threads, batches shared
// between threads); every route and layout must give the plain-loop result.
TEST(OperationsTest, ProductsOfEveryShapeMatchAPlainLoop) {
  struct Shape3 {
    std::string label;
    std::int64_t batch, m, n, k;  // batch 0: rank-2 operands
  };
  const std::vector<Shape3> shapes = {
      {"single row", 0, 1, 3000, 400},
      {"single column", 0, 3000, 1, 400},
      {"few rows", 0, 3, 1500, 300},
      {"few columns", 0, 1500, 3, 400},
      {"small", 0, 7, 9, 5},
      {"wide, split by columns", 0, 37, 1000, 100},
      {"tall, split by rows", 0, 1000, 37, 100},
      {"batch of small products", 16, 64, 64, 64},
  };
  // Every shape runs with all four combinations of transposed operands, because the layout of
  // either one can change the route taken.
  for (const auto& s : shapes)
    for (const bool tx : {false, true})
      for (const bool ty : {false, true}) {
        const std::string label = s.label + (tx ? " xT" : "") + (ty ? " yT" : "");
        // Rank-2 cases have batch 0 in the table but still hold one matrix, so the loops and the
        // sizes use at least 1.
        const std::int64_t b = std::max<std::int64_t>(s.batch, 1);
        const auto xv = testing::randomValues(static_cast<std::size_t>(b * s.m * s.k), 31);
        // The second operand has no batch axis: all products of a batch use the same matrix.
        const auto yv = testing::randomValues(static_cast<std::size_t>(s.k * s.n), 32);
        // A transposed operand is stored with its axes swapped, so that the product still comes
        // out as m x n.
        Shape xs = tx ? Shape{s.k, s.m} : Shape{s.m, s.k};
        if (s.batch) xs.insert(xs.begin(), s.batch);
        const Shape ys = ty ? Shape{s.n, s.k} : Shape{s.k, s.n};
        std::vector<float> expected;
        for (std::int64_t p = 0; p < b; ++p)
          for (std::int64_t i = 0; i < s.m; ++i)
            for (std::int64_t j = 0; j < s.n; ++j) {
              double acc = 0;
              for (std::int64_t q = 0; q < s.k; ++q) {
                // Reads logical element [i, q] of x. Stored as [m, k] it lies at i * k + q, and
                // stored as [k, m] at q * m + i, after skipping p whole matrices.
                const float xe = xv[static_cast<std::size_t>(p * s.m * s.k + (tx ? q * s.m + i : i * s.k + q))];
                const float ye = yv[static_cast<std::size_t>(ty ? j * s.k + q : q * s.n + j)];
                // Up to 400 products are added per element, so the reference sums in double to
                // keep its own rounding well below the tolerance.
                acc += static_cast<double>(xe) * ye;
              }
              expected.push_back(static_cast<float>(acc));
            }
        Shape outShape = {s.m, s.n};
        if (s.batch) outShape.insert(outShape.begin(), s.batch);
        // The second operand is a stored constant, as weights are.
        TempDir dir;
        BundleWriter w;
        auto x = w.input("x", ScalarType::fp32, xs);
        auto y = w.constant("y", F(yv, ys));
        w.output(w.op("matmul", {{"x", x}, {"y", y}, {"transpose_x", tx}, {"transpose_y", ty}}, "out"));
        // The model is a temporary that is destroyed at the end of this statement, so the outputs
        // must not depend on it afterwards.
        auto out =
            testing::writeAndLoad(w, dir)->prediction(DictionaryFeatureProvider({{"x", testing::floatArray(xs, xv)}}));
        expectNear(*out->multiArray("out"), outShape, expected, label, 1e-4f);
      }
}

// One direction of an LSTM over a batch of one, as plain loops: each step's h
// (in time order) and the final h and c.
struct PlainLstm {
  std::vector<std::vector<float>> steps;
  std::vector<float> h, c;
};

// Takes x as [T, In], since the batch is one. Both weight matrices have 4 * H rows, one block of H
// for each gate. h and c come in by value, because the loop updates them from step to step.
PlainLstm plainLstm(const std::vector<float>& x, int T, int In, int H, const std::vector<float>& wih,
                    const std::vector<float>& whh, const std::vector<float>& bias, std::vector<float> h,
                    std::vector<float> c, bool reverse) {
  auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  PlainLstm out;
  out.steps.resize(static_cast<std::size_t>(T));
  for (int s = 0; s < T; ++s) {
    // The reverse direction starts at the last time step and works back to the first.
    const int t = reverse ? T - 1 - s : s;
    std::vector<float> g(static_cast<std::size_t>(4 * H));
    // All gate sums are finished before the second loop changes h. Merging the two loops would mix
    // new hidden values into the gates of the same step.
    for (int r = 0; r < 4 * H; ++r) {
      float acc = bias[static_cast<std::size_t>(r)];
      for (int k = 0; k < In; ++k)
        acc += wih[static_cast<std::size_t>(r * In + k)] * x[static_cast<std::size_t>(t * In + k)];
      for (int k = 0; k < H; ++k) acc += whh[static_cast<std::size_t>(r * H + k)] * h[static_cast<std::size_t>(k)];
      g[static_cast<std::size_t>(r)] = acc;
    }
    for (int k = 0; k < H; ++k) {
      const auto i = static_cast<std::size_t>(k);
      // The row blocks are the input, forget and output gates, followed by the cell candidate.
      // With H = 3 the forget gate occupies rows 3 to 5.
      const float ig = sig(g[i]), fg = sig(g[H + i]), og = sig(g[2 * H + i]), cg = std::tanh(g[3 * H + i]);
      // The cell is updated first, because the new hidden value below is taken from the new cell.
      c[i] = fg * c[i] + ig * cg;
      h[i] = og * std::tanh(c[i]);
    }
    // Results are filed under t, not s. In reverse, steps[0] is therefore the last one computed
    // and equals the final h.
    out.steps[static_cast<std::size_t>(t)] = h;
  }
  out.h = h;
  out.c = c;
  return out;
}

// Forward, and bidirectional with the directions side by side on the last
// axis: results [T, B, D*H] and final h and c [B, D*H].
TEST(OperationsTest, LstmMatchesAPlainLoop) {
  // In and H differ, so a mix-up between input and hidden sizes changes the shapes and cannot pass
  // unnoticed.
  const int T = 3, In = 4, H = 3;
  const auto x = testing::randomValues(T * In, 21);
  std::vector<float> wih[2], whh[2], bias[2], h0[2], c0[2];
  // Index 0 holds the forward direction and index 1 the backward one. The seeds, 22 to 26 and 32
  // to 36, give each array its own values.
  for (unsigned d = 0; d < 2; ++d) {
    wih[d] = testing::randomValues(4 * H * In, 22 + 10 * d);
    whh[d] = testing::randomValues(4 * H * H, 23 + 10 * d);
    bias[d] = testing::randomValues(4 * H, 24 + 10 * d);
    h0[d] = testing::randomValues(H, 25 + 10 * d);
    c0[d] = testing::randomValues(H, 26 + 10 * d);
  }
  const PlainLstm forward = plainLstm(x, T, In, H, wih[0], whh[0], bias[0], h0[0], c0[0], false);
  std::vector<float> sequence;
  for (const auto& step : forward.steps) sequence.insert(sequence.end(), step.begin(), step.end());
  auto out = runOp("lstm",
                   {{{"x", F(x, {T, 1, In})}, {"initial_h", F(h0[0], {1, H})}, {"initial_c", F(c0[0], {1, H})}},
                    {{"weight_ih", F(wih[0], {4 * H, In})},
                     {"weight_hh", F(whh[0], {4 * H, H})},
                     {"bias", F(bias[0], {4 * H})},
                     {"output_sequence", true}}},
                   3);
  expectNear(*out[0], {T, 1, H}, sequence, "sequence");
  expectNear(*out[1], {1, H}, forward.h, "h");
  expectNear(*out[2], {1, H}, forward.c, "c");

  // The same sequence runs through the second set of weights and initial states, from the last
  // step to the first.
  const PlainLstm backward = plainLstm(x, T, In, H, wih[1], whh[1], bias[1], h0[1], c0[1], true);
  const auto joined = [](const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
  };
  // Each time step holds the three forward values followed by the three backward values for the
  // same step, which works because steps is in time order for both directions.
  std::vector<float> both;
  for (int t = 0; t < T; ++t) {
    const auto step = joined(forward.steps[static_cast<std::size_t>(t)], backward.steps[static_cast<std::size_t>(t)]);
    both.insert(both.end(), step.begin(), step.end());
  }
  // With output_sequence off, only one step is returned. Its backward half is the direction's
  // final h, which belongs to the first time step, so it is not the last row of the full sequence.
  // The final h and c must be the same in both modes.
  for (bool outputSequence : {true, false}) {
    auto bi = runOp("lstm",
                    {{{"x", F(x, {T, 1, In})},
                      {"initial_h", F(joined(h0[0], h0[1]), {1, 2 * H})},
                      {"initial_c", F(joined(c0[0], c0[1]), {1, 2 * H})}},
                     {{"weight_ih", F(wih[0], {4 * H, In})},
                      {"weight_hh", F(whh[0], {4 * H, H})},
                      {"bias", F(bias[0], {4 * H})},
                      {"weight_ih_back", F(wih[1], {4 * H, In})},
                      {"weight_hh_back", F(whh[1], {4 * H, H})},
                      {"bias_back", F(bias[1], {4 * H})},
                      {"direction", "bidirectional"},
                      {"output_sequence", outputSequence}}},
                    3);
    if (outputSequence)
      expectNear(*bi[0], {T, 1, 2 * H}, both, "bidirectional sequence");
    else
      expectNear(*bi[0], {1, 1, 2 * H}, joined(forward.h, backward.h), "bidirectional last output");
    expectNear(*bi[1], {1, 2 * H}, joined(forward.h, backward.h), "bidirectional h");
    expectNear(*bi[2], {1, 2 * H}, joined(forward.c, backward.c), "bidirectional c");
  }
}

TEST(OperationsTest, RunTimeErrorsNameTheOperation) {
  TempDir dir;
  BundleWriter w;
  // The second dimension is open, so the index can be compared with the actual size only when the
  // model runs.
  auto x = w.input("x", ScalarType::fp32, {1, -1});
  auto idx = w.input("i", ScalarType::int32, {1});
  w.output(w.op("gather", {{"x", x}, {"indices", idx}, {"axis", 1}}, "picked"));
  auto model = testing::writeAndLoad(w, dir);
  try {
    model->prediction(
        DictionaryFeatureProvider({{"x", testing::floatArray({1, 3}, {1, 2, 3})}, {"i", testing::intArray({1}, {5})}}));
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::predictionFailed);
    // The text names the operation, its result and its line in the program, followed by the index
    // and the size it exceeded. Index 5 is out of range for three columns.
    EXPECT_STREQ(e.what(), "Prediction failed: gather 'picked' (line 4): gather index 5 out of range for dimension 3");
  }
  // The writer refuses an operation it cannot run.
  BundleWriter bad;
  auto y = bad.input("y", ScalarType::fp32, {2, 3});
  // Six elements cannot fill a [4, 4] shape. The error comes while the operation is being added,
  // before anything is written or loaded.
  EXPECT_THROW(bad.op("reshape", {{"x", y}, {"shape", {4, 4}}}, "r"), ModelError);
  EXPECT_THROW(bad.op("no_such_op", {{"x", y}}, "r"), ModelError);
}

}  // namespace
}  // namespace mlrt
