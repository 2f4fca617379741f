// Compressed weights against the reference, expanded once at load; a bundle
// of compressed linear layers against the same layers with float weights.
#include <gtest/gtest.h>

#include <cmath>

#include "ReferenceCases.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::TempDir;

TEST(CompressionOps, MatchTheReference) { testing::expectFamilyMatchesReference("compression"); }

// Two linear layers, one with 4-bit palettised weights (a palette per group
// of output rows), one with 8-bit affine-quantised weights (scale and zero
// point per output row), give what the same layers with the expanded float
// weights give.
TEST(CompressionOps, CompressedLayersEqualTheirFloatWeights) {
  constexpr std::int64_t in = 24, hidden = 16, out = 8;
  const auto noise = testing::randomValues(in * hidden + hidden * out + 64, 7);
  std::vector<std::int32_t> indices(static_cast<std::size_t>(hidden * in));
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::int32_t>((i * 7 + i / 5) % 16);
  std::vector<float> palettes(2 * 16);  // two groups of 8 rows
  for (std::size_t i = 0; i < palettes.size(); ++i) palettes[i] = noise[i];
  std::vector<float> dense1(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i)
    dense1[i] = palettes[(i / in / 8) * 16 + static_cast<std::size_t>(indices[i])];
  std::vector<std::int32_t> quantized(static_cast<std::size_t>(out * hidden));
  std::vector<float> scales(out), dense2(quantized.size());
  std::vector<std::int32_t> zeros(out);
  for (std::int64_t r = 0; r < out; ++r) {
    scales[static_cast<std::size_t>(r)] = 0.01f * static_cast<float>(r + 1);
    zeros[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(r * 3 - 10);
  }
  for (std::size_t i = 0; i < quantized.size(); ++i) {
    quantized[i] = static_cast<std::int32_t>(std::lround(noise[64 + i] * 127));
    const std::size_t r = i / hidden;
    dense2[i] = static_cast<float>(quantized[i] - zeros[r]) * scales[r];
  }
  auto predict = [&](bool compressed) {
    BundleWriter w;
    auto x = w.input("x", ScalarType::fp32, {2, in});
    Var w1, w2;
    if (compressed) {
      auto idx = w.constant("w1_indices", Tensor::ints(indices, {hidden, in}, ScalarType::uint4));
      auto lut = w.constant("w1_lut", Tensor::floats(palettes, {2, 1, 16, 1}, ScalarType::fp16));
      w1 = w.op("constexpr_lut_to_dense", {{"indices", idx}, {"lut", lut}}, "w1");
      auto q = w.constant("w2_data", Tensor::ints(quantized, {out, hidden}, ScalarType::int8));
      auto zp = w.constant("w2_zero", Tensor::ints(zeros, {out}, ScalarType::int8));
      auto sc = w.constant("w2_scale", Tensor::floats(scales, {out}));
      w2 = w.op("constexpr_affine_dequantize", {{"quantized_data", q}, {"zero_point", zp}, {"scale", sc}, {"axis", 0}},
                "w2");
    } else {
      // The palette is stored as fp16: the float layer holds the same rounded values.
      w1 = w.constant("w1", Tensor::floats(dense1, {hidden, in}, ScalarType::fp16).cast(ScalarType::fp32));
      w2 = w.constant("w2", Tensor::floats(dense2, {out, hidden}));
    }
    auto h = w.op("linear", {{"x", x}, {"weight", w1}}, "h");
    auto a = w.op("relu", {{"x", h}}, "a");
    w.output(w.op("linear", {{"x", a}, {"weight", w2}}, "y"));
    TempDir folder;
    auto model = testing::writeAndLoad(w, folder, compressed ? "Compressed" : "Float");
    const auto input = testing::floatArray({2, in}, testing::randomValues(2 * in, 3));
    return model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}}))->multiArray("y")->toFloats();
  };
  const auto expected = predict(false);
  const auto got = predict(true);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
}

// The compressed constants are expanded at load: a bad palette index fails
// the load, naming the operation and its line.
TEST(CompressionOps, BadCompressedWeightsFailAtLoad) {
  const std::string program = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 2]> x) {
            tensor<uint8, [1]> packed = const()[name = string("packed"), val = tensor<uint8, [1]>([255])];
            tensor<fp32, [3]> lut = const()[name = string("lut"), val = tensor<fp32, [3]>([1.0, 2.0, 3.0])];
            tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = packed, lut = lut, shape = tensor<uint32, [2]>([2, 2]))[name = string("w")];
            tensor<fp32, [2, 2]> y = add(x = x, y = w)[name = string("y")];
    } -> (y);
}
)";
  const std::string error = errorOf([&] { testing::loadProgram(program); });
  EXPECT_NE(error.find(":6:"), std::string::npos) << error;
  EXPECT_NE(error.find("constexpr_lut_to_dense"), std::string::npos) << error;
  EXPECT_NE(error.find("palette of 3 entries"), std::string::npos) << error;
}

}  // namespace
}  // namespace mlrt
