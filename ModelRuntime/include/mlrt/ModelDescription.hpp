// What a model takes and gives: feature names, types, shapes and the shapes
// a flexible input accepts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/FeatureValue.hpp"
#include "mlrt/MultiArray.hpp"

namespace mlrt {

struct SizeRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = -1;  // -1: unbounded
  bool contains(std::int64_t size) const { return size >= lowerBound && (upperBound < 0 || size <= upperBound); }
  bool operator==(const SizeRange&) const = default;
};

struct ShapeConstraint {
  enum class Type { unspecified, enumerated, range };
  Type type = Type::unspecified;
  std::vector<Shape> enumeratedShapes;           // for enumerated
  std::vector<SizeRange> sizeRangeForDimension;  // for range, one per dimension
  bool operator==(const ShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
  // The default shape; a flexible dimension is its smallest accepted size
  // (0 when the program alone leaves it open).
  Shape shape;
  DataType dataType = DataType::float32;
  ShapeConstraint shapeConstraint;

  // Whether an array of this shape is accepted.
  bool accepts(const Shape& shape) const;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::invalid;
  bool isOptional = false;
  std::string shortDescription;
  // For multi-arrays and states.
  std::optional<MultiArrayConstraint> multiArrayConstraint;
};

struct ModelDescription {
  std::map<std::string, FeatureDescription> inputDescriptionsByName;
  std::map<std::string, FeatureDescription> outputDescriptionsByName;
  std::map<std::string, FeatureDescription> stateDescriptionsByName;
  // Output names in the program's order.
  std::vector<std::string> outputOrder;
  std::string author;
  std::string shortDescription;
  std::string version;
  std::map<std::string, std::string> userDefined;
  // From a published metadata.json: the class name the model was made with,
  // the bundle format's version number, the precision it computes in
  // ("Float32", "Mixed (Float16, Float32)") and how often each operation
  // occurs ("Ios18.conv" -> 10). Empty (0) when the bundle does not say.
  std::string generatedClassName;
  int specificationVersion = 0;
  std::string computePrecision;
  std::map<std::string, int> operationTypeHistogram;
};

}  // namespace mlrt
