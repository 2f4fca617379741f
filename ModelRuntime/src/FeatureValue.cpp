/*
 * Reads typed feature values, looks them up by name, checks shapes against a constraint and maps
 * enum values to names. A typed accessor asked for a kind the value does not hold returns null,
 * zero or an empty string rather than throwing, so type() is what tells a stored 0 from a
 * mismatch. Named lookup goes through featureValue(), where nullopt means the name is absent;
 * multiArray() builds on it and folds absence and a wrong kind into null.
 */
#include "mlrt/FeatureValue.hpp"

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/ModelDescription.hpp"

namespace mlrt {

std::string_view featureTypeName(FeatureType type) {
  switch (type) {
    case FeatureType::invalid: return "invalid";
    case FeatureType::int64: return "int64";
    case FeatureType::double_: return "double";
    case FeatureType::string: return "string";
    case FeatureType::multiArray: return "multiArray";
    case FeatureType::state: return "state";
  }
  return "invalid";
}

FeatureType FeatureValue::type() const {
  // The case numbers follow the order of the variant's alternatives, so reordering those breaks
  // this switch. A null array pointer counts as invalid.
  switch (value_.index()) {
    case 1: return std::get<1>(value_) ? FeatureType::multiArray : FeatureType::invalid;
    case 2: return FeatureType::int64;
    case 3: return FeatureType::double_;
    case 4: return FeatureType::string;
    default: return FeatureType::invalid;
  }
}

const MultiArrayPtr& FeatureValue::multiArrayValue() const {
  // Static because the method returns a reference, which must outlive the call.
  static const MultiArrayPtr none;
  if (auto* p = std::get_if<MultiArrayPtr>(&value_)) return *p;
  return none;
}

std::int64_t FeatureValue::int64Value() const {
  if (auto* p = std::get_if<std::int64_t>(&value_)) return *p;
  return 0;
}

double FeatureValue::doubleValue() const {
  if (auto* p = std::get_if<double>(&value_)) return *p;
  return 0;
}

const std::string& FeatureValue::stringValue() const {
  static const std::string none;
  if (auto* p = std::get_if<std::string>(&value_)) return *p;
  return none;
}

MultiArrayPtr FeatureProvider::multiArray(const std::string& name) const {
  auto value = featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

DictionaryFeatureProvider::DictionaryFeatureProvider(std::map<std::string, FeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features_) names.insert(name);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

bool MultiArrayConstraint::accepts(const Shape& candidate) const {
  switch (shapeConstraint.type) {
    // Needs an exact match with a listed shape; an empty list accepts nothing.
    case ShapeConstraint::Type::enumerated:
      for (const auto& s : shapeConstraint.enumeratedShapes)
        if (s == candidate) return true;
      return false;
    case ShapeConstraint::Type::range: {
      const auto& ranges = shapeConstraint.sizeRangeForDimension;
      if (ranges.size() != candidate.size()) return false;
      for (std::size_t i = 0; i < ranges.size(); ++i)
        if (!ranges[i].contains(candidate[i])) return false;
      return true;
    }
    case ShapeConstraint::Type::unspecified: break;
  }
  // Reached when the constraint type is unspecified. A dimension of zero or less takes any size: a
  // shape of {-1, 80} accepts {7, 80} but refuses {7, 81} and {80}.
  if (shape.empty()) return true;  // rank left open
  if (shape.size() != candidate.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] > 0 && shape[i] != candidate[i]) return false;
  return true;
}

std::string_view computeUnitsName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "all";
}

std::optional<ComputeUnits> computeUnitsFromName(std::string_view name) {
  // Searching through computeUnitsName keeps the spellings in one place; an enumerator left out of
  // this list would give nullopt even for its own name.
  for (auto u : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all, ComputeUnits::cpuAndNeuralEngine})
    if (computeUnitsName(u) == name) return u;
  return std::nullopt;
}

}  // namespace mlrt
