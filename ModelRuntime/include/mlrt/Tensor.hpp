// A value inside a running program: an element type, a shape and immutable
// shared storage. Floating types hold their values as float (half precision
// values rounded to half), integer and Boolean types as int32.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace mlrt {

namespace detail {
struct TensorStorage;
}

enum class ScalarType {
  fp16,
  fp32,
  fp64,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  int64,
  boolean,
  string,
  bf16,
  int4,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
  uint32,
  uint64,
  fp8e4m3fn,
  fp8e5m2,
};

// The program-text names: "fp16", "fp32", "fp64", "int8", "uint8", "int16",
// "uint16", "int32", "int64", "bool", "string", "bf16", "int4", "uint1",
// "uint2", "uint3", "uint4", "uint6", "uint32", "uint64", "fp8e4m3fn",
// "fp8e5m2". Floating types hold their values as float (rounded to the
// type's precision), the others as int32 (saturated to the type's range).
std::string_view scalarTypeName(ScalarType type);
std::optional<ScalarType> scalarTypeFromName(std::string_view name);
bool isFloating(ScalarType type);

class Tensor {
 public:
  Tensor() = default;
  // Floating or integer tensors; fp16 values are rounded to half precision.
  Tensor(ScalarType type, Shape shape, std::vector<float> values);
  Tensor(ScalarType type, Shape shape, std::vector<std::int32_t> values);

  static Tensor floats(std::vector<float> values, Shape shape, ScalarType type = ScalarType::fp32) {
    return Tensor(type, std::move(shape), std::move(values));
  }
  static Tensor ints(std::vector<std::int32_t> values, Shape shape, ScalarType type = ScalarType::int32) {
    return Tensor(type, std::move(shape), std::move(values));
  }
  static Tensor scalar(float value, ScalarType type = ScalarType::fp32) {
    return Tensor(type, {}, std::vector<float>{value});
  }
  static Tensor scalarInt(std::int32_t value) {
    return Tensor(ScalarType::int32, {}, std::vector<std::int32_t>{value});
  }
  static Tensor boolean(bool value) {
    return Tensor(ScalarType::boolean, {}, std::vector<std::int32_t>{value ? 1 : 0});
  }
  static Tensor intList(std::vector<std::int32_t> values);
  static Tensor string(std::string value);
  // Logical elements of an array (any layout) as a tensor of the matching type.
  static Tensor fromMultiArray(const MultiArray& array);

  bool empty() const { return storage_ == Storage::none; }
  ScalarType type() const { return type_; }
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::int64_t count() const;
  bool isFloat() const { return storage_ == Storage::floats; }
  bool isString() const { return storage_ == Storage::string; }

  // Empty spans when the tensor holds the other storage class.
  std::span<const float> floatValues() const;
  std::span<const std::int32_t> intValues() const;
  const std::string& stringValue() const { return string_; }

  // Values as float / int32 whatever the storage class.
  std::vector<float> asFloats() const;
  std::vector<std::int32_t> asInts() const;
  // The single value of a tensor with one element.
  double scalarValue() const;

  // Same storage, another shape of the same count.
  Tensor reshaped(Shape shape) const;
  // Converted to another element type (values rounded or truncated as a cast).
  Tensor cast(ScalarType type) const;
  // Writes the values into an array of the same shape.
  void writeTo(MultiArray& array) const;

 private:
  enum class Storage : std::uint8_t { none, floats, ints, string };
  friend struct detail::TensorStorage;

  const float* floatData() const {
    return storage_ == Storage::floats ? static_cast<const float*>(deferred_ ? deferredData() : data_) : nullptr;
  }
  const void* deferredData() const;
  const std::int32_t* intData() const {
    return storage_ == Storage::ints ? static_cast<const std::int32_t*>(data_) : nullptr;
  }

  ScalarType type_ = ScalarType::fp32;
  Shape shape_;
  Storage storage_ = Storage::none;
  // count() values at data_, kept alive by owner_: the tensor's own vector,
  // or a weights file mapped into memory. Deferred: owner_ makes the values
  // when they are first read (detail::DeferredFloats), and data_ is unused.
  std::shared_ptr<const void> owner_;
  const void* data_ = nullptr;
  bool deferred_ = false;
  std::string string_;
};

}  // namespace mlrt
