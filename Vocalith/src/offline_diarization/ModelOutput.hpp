// A model output read as 32-bit floats in row-major order: in place when the
// array is contiguous float32, otherwise converted, so a half-precision or
// strided output is never read past its storage.
#pragma once

#include <cstddef>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace vocalith::detail {

class OutputFloats {
 public:
  static OutputFloats read(const mlrt::MultiArray& array) {
    OutputFloats out;
    if (array.dataType() == mlrt::DataType::float32 && array.isContiguous()) {
      out.view_ = array.dataAs<float>();
      out.size_ = static_cast<std::size_t>(array.count());
    } else {
      out.copy_ = array.toFloats();
      out.size_ = out.copy_.size();
      out.copied_ = true;
    }
    return out;
  }

  const float* data() const { return copied_ ? copy_.data() : view_; }
  std::size_t size() const { return size_; }

 private:
  const float* view_ = nullptr;
  std::vector<float> copy_;
  std::size_t size_ = 0;
  bool copied_ = false;
};

}  // namespace vocalith::detail
