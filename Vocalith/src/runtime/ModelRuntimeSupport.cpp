/*
 * Wraps array creation, model loading, configuration and asynchronous prediction from mlrt in free
 * functions that keep no state of their own.
 */
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {

mlrt::MultiArrayPtr makeMLMultiArray(const mlrt::Shape& shape, mlrt::DataType dataType) {
  return mlrt::MultiArray::make(shape, dataType);
}

std::shared_ptr<mlrt::Model> loadMLModel(const std::filesystem::path& bundle,
                                         const mlrt::ModelConfiguration& configuration) {
  return mlrt::Model::load(bundle, configuration);
}

mlrt::ModelConfiguration makeConfiguration(mlrt::ComputeUnits computeUnits) {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

void fill(mlrt::MultiArray& array, double value) {
  // The value is first converted to the element type: for int32, 2.7 is cut to 2 before filling.
  // Arrays of other types are left unchanged.
  if (array.dataType() == mlrt::DataType::float32)
    array.fill(static_cast<float>(value));
  else if (array.dataType() == mlrt::DataType::int32)
    array.fill(static_cast<double>(static_cast<std::int32_t>(value)));
}

// Input and options are moved into the model call, and the result arrives through the returned
// future.
std::future<mlrt::FeatureProviderPtr> asyncPrediction(const std::shared_ptr<mlrt::Model>& model,
                                                      mlrt::FeatureProviderPtr input, mlrt::PredictionOptions options) {
  return model->predictionAsync(std::move(input), std::move(options));
}

}  // namespace vocalith
