// metadata.json: what a bundle says about itself beyond its program.
//
// The published form is a JSON array holding one object whose schemas list
// the features with text values:
//
//   [{"inputSchema": [{"name": "mel", "type": "MultiArray", "dataType": "Float32",
//                      "shape": "[1, 80, 1]", "hasShapeFlexibility": "1",
//                      "shapeFlexibility": "1 × 80 × 1...3000", "isOptional": "0",
//                      "shortDescription": ""}],
//     "outputSchema": [...], "stateSchema": [...],
//     "userDefinedMetadata": {...}, "generatedClassName": "Encoder",
//     "specificationVersion": 9, "computePrecision": "Mixed (Float16, Float32)",
//     "mlProgramOperationTypeHistogram": {"Ios18.conv": 10}}]
//
// Enumerated shapes are alternatives separated by '|' ("1 × 16000 | 1 ×
// 32000"); a size range is "lower...upper", with -1 for no upper bound.
// Bundles with several functions may give one such set of schemas per
// function under "functions". The runtime's own former form, an object with
// "inputs", "outputs" and "states" keyed by name, is read too.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Executable.hpp"
#include "mlrt/ModelDescription.hpp"

namespace mlrt::detail {

// Fills in the description from metadata.json. `functionName` is the function
// the model runs. Throws ModelError (invalidMetadata) naming the file and the
// key for a file that cannot be read or that contradicts the program.
void applyMetadata(ModelDescription& description, const std::filesystem::path& file, const Executable& program,
                   const std::string& functionName);

// What BundleWriter knows of a feature.
struct MetadataFeature {
  std::string name;
  ScalarType type = ScalarType::fp32;
  Shape shape;  // -1 for flexible dimensions
  std::string shortDescription;
  std::vector<Shape> enumeratedShapes;
  std::vector<SizeRange> ranges;
  std::optional<Shape> defaultShape;
};

struct MetadataContent {
  std::vector<MetadataFeature> inputs, outputs, states;
  std::string author, shortDescription, version;
  std::map<std::string, std::string> userDefined;
  std::string generatedClassName;
  std::string opset;                      // "ios18"
  std::map<std::string, int> operations;  // operation type -> count
  std::vector<ScalarType> valueTypes;     // element types the program computes in
};

// The published form of metadata.json for `content`.
std::string writeMetadata(const MetadataContent& content);

// "[1, 80, 1]" and "1 × 80 × 1...3000 | ..." (both sides of the file format).
std::optional<Shape> parseShapeText(const std::string& text);

}  // namespace mlrt::detail
