// What a bundle holds, found without running it: its functions, the
// operations each uses and which of them the runtime lacks, the stored
// weights, and the description of the function that would run. Bundles the
// runtime cannot run (operations it lacks) are inspected too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/ModelDescription.hpp"
#include "mlrt/Tensor.hpp"

namespace mlrt {

struct StoredWeight {
  std::string name;  // the constant's value name
  ScalarType type = ScalarType::fp32;
  Shape shape;
  std::uint64_t offset = 0;  // of its record in the weights file
  std::uint64_t bytes = 0;   // of its data
};

struct BundleInfo {
  std::vector<std::string> functions;          // in the program's order
  std::string function;                        // the one described (the one that would run)
  std::string opset;                           // of that function ("ios18")
  std::map<std::string, int> operations;       // type -> count, constants included
  std::vector<std::string> missingOperations;  // types the runtime has no kernel for
  std::vector<StoredWeight> weights;           // in program order
  ModelDescription description;
};

// Reads the bundle's program, weights file and metadata.json. Throws
// ModelError as Model::load does for a bundle that cannot be read, except
// for operations the runtime lacks, which are listed instead.
BundleInfo inspectBundle(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {});

}  // namespace mlrt
