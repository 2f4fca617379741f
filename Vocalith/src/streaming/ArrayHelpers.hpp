// Small helpers of the streaming area for model arrays: new inputs, and
// outputs read as float32 whatever their element type and strides.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace vocalith::detail {

inline mlrt::MultiArrayPtr floatArray(const mlrt::Shape& shape, std::span<const float> values = {}) {
  auto array = mlrt::MultiArray::make(shape, mlrt::DataType::float32);
  if (!values.empty()) std::copy(values.begin(), values.end(), array->dataAs<float>());
  return array;
}

inline mlrt::MultiArrayPtr int32Scalar(const mlrt::Shape& shape, std::int32_t value) {
  auto array = mlrt::MultiArray::make(shape, mlrt::DataType::int32);
  array->dataAs<std::int32_t>()[0] = value;
  return array;
}

// The logical elements in row-major order as floats: the storage itself for a
// contiguous float32 array, a converted copy otherwise.
class FloatView {
 public:
  explicit FloatView(const mlrt::MultiArray& array) {
    if (array.dataType() == mlrt::DataType::float32 && array.isContiguous()) {
      view_ = std::span<const float>(array.dataAs<float>(), static_cast<std::size_t>(array.count()));
    } else {
      copy_ = array.toFloats();
      view_ = copy_;
    }
  }
  std::span<const float> values() const { return view_; }
  float operator[](std::size_t i) const { return view_[i]; }
  std::size_t size() const { return view_.size(); }

 private:
  std::vector<float> copy_;
  std::span<const float> view_;
};

}  // namespace vocalith::detail
