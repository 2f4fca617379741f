// A value handed to or returned by a model: a multi-array, an integer, a
// double or a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "mlrt/MultiArray.hpp"

namespace mlrt {

enum class FeatureType { invalid, int64, double_, string, multiArray, state };

// "invalid", "int64", "double", "string", "multiArray", "state".
std::string_view featureTypeName(FeatureType type);

class FeatureValue {
 public:
  FeatureValue() = default;
  FeatureValue(MultiArrayPtr array) : value_(std::move(array)) {}  // NOLINT: implicit by design
  static FeatureValue int64(std::int64_t v) {
    FeatureValue f;
    f.value_ = v;
    return f;
  }
  static FeatureValue double_(double v) {
    FeatureValue f;
    f.value_ = v;
    return f;
  }
  static FeatureValue string(std::string v) {
    FeatureValue f;
    f.value_ = std::move(v);
    return f;
  }

  FeatureType type() const;
  bool isUndefined() const { return type() == FeatureType::invalid; }

  // Null / 0 / empty when the value holds another type.
  const MultiArrayPtr& multiArrayValue() const;
  std::int64_t int64Value() const;
  double doubleValue() const;
  const std::string& stringValue() const;

 private:
  std::variant<std::monostate, MultiArrayPtr, std::int64_t, double, std::string> value_;
};

}  // namespace mlrt
