// How a model is loaded and how one prediction runs.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mlrt/MultiArray.hpp"

namespace mlrt {

// Recorded and reported; every model runs on the CPU.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string_view computeUnitsName(ComputeUnits units);
std::optional<ComputeUnits> computeUnitsFromName(std::string_view name);

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The CPU threads (this runtime's compute units) a prediction of the model
  // may use, the calling thread included; 0: the runtime's setting
  // (setThreadCount, by default the cores of the process's CPU affinity).
  int threadCount = 0;
  // The program function to run; empty: "main", or the only function.
  std::string functionName;
};

struct PredictionOptions {
  // Arrays that receive outputs of the same name: the prediction writes into
  // them (converting the element type) and returns them as the outputs. The
  // shape must match the output's.
  std::map<std::string, MultiArrayPtr> outputBackings;
  // Inputs the caller hands over: the prediction may write into their
  // storage, so a result that replaces such an input (a cache written with
  // slice_update) is computed where the input lies instead of in a copy, and
  // the output is then the input array itself. The caller must not rely on
  // their contents afterwards. Only contiguous float32 and int32 arrays are
  // taken; others are read as usual.
  std::set<std::string> reusableInputs;
};

}  // namespace mlrt
