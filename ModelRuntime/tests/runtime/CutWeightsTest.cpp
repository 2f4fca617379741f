// A weights file cut short on disk while its model is loaded (the model
// reads its weights from a mapping of the file): a prediction that read a
// page past the new end stopped the process with SIGBUS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

constexpr std::int64_t kIn = 1024;

DictionaryFeatureProvider ones() {
  return DictionaryFeatureProvider(
      {{"x", testing::floatArray({1, kIn}, std::vector<float>(static_cast<std::size_t>(kIn), 1.0f))}});
}

// Writes a bundle whose output "y" `build` makes from the input x [1, 1024].
std::filesystem::path writeBundle(const TempDir& dir, const std::function<Var(BundleWriter&, Var)>& build) {
  BundleWriter w;
  w.setInlineLimit(16);
  w.output(build(w, w.input("x", ScalarType::fp32, {1, kIn})));
  const auto bundle = dir.path() / "Cut.mlmodelc";
  w.write(bundle);
  return bundle;
}

Var weight(BundleWriter& w, const std::string& name, std::int64_t rows, unsigned seed) {
  return w.constant(name,
                    Tensor::floats(testing::randomValues(static_cast<std::size_t>(rows * kIn), seed), {rows, kIn}));
}

// Values read where they lie in the file, of 1 MB and more, each read
// otherwise than through a product's packed copy, or only through one.
TEST(CutWeightsTest, APredictionAfterTheFileWasCutGivesTheSameResult) {
  struct Case {
    const char* what;
    std::function<Var(BundleWriter&, Var)> build;
  };
  const std::vector<Case> cases = {
      {"a weight only a product reads (packed)",
       [](BundleWriter& w, Var x) {
         return w.op("linear", {{"x", x}, {"weight", weight(w, "w", 512, 1)}}, "y");
       }},
      {"a value an element-wise operation reads",
       [](BundleWriter& w, Var x) {
         return w.op("add", {{"x", x}, {"y", weight(w, "w", 512, 2)}}, "y");
       }},
      {"a weight a product packs and another operation reads as it is",
       [](BundleWriter& w, Var x) {
         const Var m = weight(w, "w", 512, 3);
         const Var product = w.op("linear", {{"x", x}, {"weight", m}}, "product");
         const Var sums = w.op("reduce_sum", {{"x", m}, {"axes", std::vector<std::int64_t>{1}}}, "sums");
         return w.op("add", {{"x", product}, {"y", sums}}, "y");
       }},
      {"rows of an embedding table",
       [](BundleWriter& w, Var) {
         const Var indices = w.constant("indices", Tensor::ints({3, 0, 300}, {3}));
         return w.op("gather", {{"x", weight(w, "table", 512, 4)}, {"indices", indices}, {"axis", 0}}, "y");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto bundle = writeBundle(dir, c.build);
    const auto model = Model::load(bundle);
    const std::vector<float> expected = model->prediction(ones())->multiArray("y")->toFloats();
    std::filesystem::resize_file(bundle / "weights" / "weight.bin", 64);
    EXPECT_EQ(model->prediction(ones())->multiArray("y")->toFloats(), expected) << c.what;
  }
}

// A value too large to copy at load (here a table of 16.8 MB that a gather
// reads a few rows of) stays in the file: a prediction after the file was
// cut says so.
TEST(CutWeightsTest, ALargeValueReadFromTheCutFileFailsThePrediction) {
  TempDir dir;
  const auto bundle = writeBundle(dir, [](BundleWriter& w, Var) {
    const Var indices = w.constant("indices", Tensor::ints({3, 0, 4000}, {3}));
    return w.op("gather", {{"x", weight(w, "table", 4100, 5)}, {"indices", indices}, {"axis", 0}}, "y");
  });
  const auto model = Model::load(bundle);
  EXPECT_EQ(model->prediction(ones())->multiArray("y")->count(), 3 * kIn);
  std::filesystem::resize_file(bundle / "weights" / "weight.bin", 4096);
  try {
    model->prediction(ones());
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::invalidBundle);
    EXPECT_THAT(e.what(), HasSubstr("weight.bin was cut short after the model loaded (4096 of "));
    EXPECT_THAT(e.what(), HasSubstr("bytes left): load the model again"));
  }
}

}  // namespace
}  // namespace mlrt
