// Tensors over values that something else keeps in memory (a mapped weights
// file), read in place rather than copied.
#pragma once

#include <memory>

#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

struct TensorStorage {
  // `data` holds count(shape) values of `type` (fp32: floats, int32: int32s)
  // for as long as `owner` lives.
  static Tensor inPlace(ScalarType type, Shape shape, std::shared_ptr<const void> owner, const void* data);
};

}  // namespace mlrt::detail
