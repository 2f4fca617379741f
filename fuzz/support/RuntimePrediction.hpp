// Runs a model the runtime loaded from fuzzed input once, on small inputs of
// its declared shapes: what a prediction does with a hostile program is
// under test as much as its parsing. Needs the runtime's private headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "Kernel.hpp"
#include "mlrt/Model.hpp"

namespace murmelo::fuzz {

// Loops end far sooner than by the runtime's own bounds, which allow seconds
// of work: an input that reaches them still runs in a fraction of a second.
inline void lowerLoopBounds() {
  static const bool lowered = [] {
    mlrt::detail::loopBounds() = {.steps = 4096, .carried = std::int64_t{1} << 16, .resized = std::int64_t{1} << 20};
    return true;
  }();
  (void)lowered;
}

// One prediction on inputs of the declared shapes (open sizes 1) holding
// -2 to 2, with a new state where the model has states; none when an input
// is not an array or would hold more than 4096 elements. Throws what the
// prediction throws.
inline void predictOnce(const mlrt::Model& model) {
  lowerLoopBounds();
  std::map<std::string, mlrt::FeatureValue> features;
  for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
    if (!description.multiArrayConstraint) return;
    mlrt::Shape shape = description.multiArrayConstraint->shape;
    std::int64_t count = 1;
    for (auto& size : shape) {
      size = std::max<std::int64_t>(size, 1);
      if (size > 4096 || (count *= size) > 4096) return;
    }
    auto array = mlrt::MultiArray::make(shape, description.multiArrayConstraint->dataType);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i % 5 - 2));
    features[name] = mlrt::FeatureValue(array);
  }
  const mlrt::DictionaryFeatureProvider inputs(std::move(features));
  if (model.modelDescription().stateDescriptionsByName.empty()) {
    (void)model.prediction(inputs);
  } else {
    const auto state = model.makeState();
    (void)model.prediction(inputs, *state);
  }
}

}  // namespace murmelo::fuzz
