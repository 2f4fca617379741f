// Thin operations over the model runtime that the speech package shares.
#pragma once

#include <filesystem>
#include <future>
#include <memory>

#include "mlrt/Model.hpp"
#include "mlrt/MultiArray.hpp"

namespace vocalith {

// A plain contiguous array (no particular alignment needed): lengths, token
// ids, caches. The runtime's errors pass through.
mlrt::MultiArrayPtr makeMLMultiArray(const mlrt::Shape& shape, mlrt::DataType dataType);

// Loads a compiled model bundle; the runtime's errors pass through.
std::shared_ptr<mlrt::Model> loadMLModel(const std::filesystem::path& bundle,
                                         const mlrt::ModelConfiguration& configuration);

// A configuration with the given compute units and low-precision
// accumulation allowed.
mlrt::ModelConfiguration makeConfiguration(mlrt::ComputeUnits computeUnits);

// Writes the value into every logical element of a float32 or int32 array
// (through its strides, so row padding is left alone); other types are left
// unchanged.
void fill(mlrt::MultiArray& array, double value);

// The prediction on a worker thread; errors arrive through the future.
std::future<mlrt::FeatureProviderPtr> asyncPrediction(const std::shared_ptr<mlrt::Model>& model,
                                                      mlrt::FeatureProviderPtr input,
                                                      mlrt::PredictionOptions options = {});

}  // namespace vocalith
