// A multi-dimensional array of numbers over storage that it owns or that the
// caller owns, with per-dimension strides counted in elements.
//
// Arrays are shared by reference (std::shared_ptr<MultiArray>): a model output,
// a feature value and a pool entry may all be the same object.
//
// Thread safety: an array's shape, strides and type never change, and any
// number of threads may read its elements at once; writes (through data(),
// setValue, assign, fill, copyFrom, or a prediction that writes into it as an
// output backing) must not overlap with other reads or writes of the same
// storage. A prediction reads its input arrays while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/DataType.hpp"

namespace mlrt {

class MultiArray;
using MultiArrayPtr = std::shared_ptr<MultiArray>;
using Shape = std::vector<std::int64_t>;

class MultiArray {
 public:
  // Called with the data pointer when the array is destroyed.
  using Deallocator = std::function<void(void* data)>;

  // A new contiguous array (row-major strides), zero-filled, over 64-byte
  // aligned storage owned by the array.
  static MultiArrayPtr make(Shape shape, DataType dataType);

  // An array over caller-owned storage. The deallocator, when given, runs
  // once when the array is destroyed; without one the caller keeps the storage
  // alive for the array's lifetime. Throws ModelError (invalidArray) for a
  // negative dimension, a stride list of another length, a negative stride or
  // a null pointer under a non-empty array.
  static MultiArrayPtr wrap(void* data, Shape shape, DataType dataType, Shape strides, Deallocator deallocator = {});

  // Row-major strides of a shape.
  static Shape contiguousStrides(const Shape& shape);

  MultiArray(const MultiArray&) = delete;
  MultiArray& operator=(const MultiArray&) = delete;
  ~MultiArray();

  DataType dataType() const { return dataType_; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  // Product of the shape (1 for no dimensions).
  std::int64_t count() const { return count_; }
  // Elements from the data pointer to one past the last addressed element.
  std::int64_t storageSpan() const;
  bool isContiguous() const;

  void* data() { return data_; }
  const void* data() const { return data_; }
  template <typename T>
  T* dataAs() {
    return static_cast<T*>(data_);
  }
  template <typename T>
  const T* dataAs() const {
    return static_cast<const T*>(data_);
  }

  // Storage offset (in elements) of a logical linear index (row-major over the
  // shape) or of an index tuple.
  std::int64_t offsetOf(std::int64_t linearIndex) const;
  std::int64_t offsetOf(std::span<const std::int64_t> indices) const;

  // Element access through the strides, converted to and from double.
  double value(std::int64_t linearIndex) const;
  double value(std::initializer_list<std::int64_t> indices) const;
  void setValue(std::int64_t linearIndex, double value);
  void setValue(std::initializer_list<std::int64_t> indices, double value);

  // All logical elements in row-major order.
  std::vector<float> toFloats() const;
  std::vector<std::int32_t> toInt32s() const;
  // Writes `values` (row-major, count() of them) through the strides.
  void assign(std::span<const float> values);
  void assign(std::span<const std::int32_t> values);
  // Sets every logical element (padding untouched).
  void fill(double value);
  // Copies the logical elements of another array of the same shape,
  // converting the element type.
  void copyFrom(const MultiArray& source);

 private:
  MultiArray(void* data, Shape shape, DataType dataType, Shape strides, Deallocator deallocator);

  void* data_;
  Shape shape_;
  Shape strides_;
  DataType dataType_;
  std::int64_t count_;
  Deallocator deallocator_;
};

}  // namespace mlrt
