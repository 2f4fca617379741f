// Small model bundles for the download tests, written by the runtime's bundle
// writer so that they load through the same path as real models.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "mlrt/BundleWriter.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/MultiArray.hpp"

namespace vocalith::testsupport {

// y = x · (scale · I) for a 1×4 input: the 4×4 weight goes to the weights
// file, and a prediction shows which bundle was loaded.
inline void writeScaleBundle(const std::filesystem::path& bundle, float scale) {
  mlrt::BundleWriter w;
  w.setInlineLimit(4);
  auto x = w.input("x", mlrt::ScalarType::fp32, {1, 4});
  std::vector<float> weight(16, 0.0f);
  for (int i = 0; i < 4; ++i) weight[static_cast<size_t>(i * 5)] = scale;
  auto wt = w.constant("weight", mlrt::Tensor::floats(weight, {4, 4}));
  w.output(w.op("linear", {{"x", x}, {"weight", wt}}, "y"));
  w.write(bundle);
}

// The scale of a bundle written above.
inline float predictScale(const std::shared_ptr<mlrt::Model>& model) {
  auto x = mlrt::MultiArray::make({1, 4}, mlrt::DataType::float32);
  for (int i = 0; i < 4; ++i) x->dataAs<float>()[i] = 1.0f + static_cast<float>(i);
  auto out = model->prediction(mlrt::DictionaryFeatureProvider({{"x", mlrt::FeatureValue(x)}}));
  return out->multiArray("y")->toFloats()[1] / 2.0f;
}

}  // namespace vocalith::testsupport
