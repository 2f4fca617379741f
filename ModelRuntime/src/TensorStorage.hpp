// Tensors over storage other than a vector of their own: a mapped weights
// file read in place, runtime buffers written by the kernels, and views into
// another tensor's values.
#pragma once

#include <memory>

#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

struct TensorStorage {
  // `data` holds count(shape) values of `type` (floating types: floats,
  // others: int32s) for as long as `owner` lives.
  static Tensor inPlace(ScalarType type, Shape shape, std::shared_ptr<const void> owner, const void* data);
  // A tensor over new, uninitialised storage (floats for floating types,
  // int32 otherwise) that `data` points at, for the caller to fill before
  // anyone reads it. fp16 values must be written rounded to half.
  static Tensor allocate(ScalarType type, Shape shape, void*& data);
  // count(shape) values of `source` from element `offset` on, shared.
  static Tensor view(const Tensor& source, std::int64_t offset, Shape shape);
  static const std::shared_ptr<const void>& owner(const Tensor& t) { return t.owner_; }
  static const void* data(const Tensor& t) { return t.data_; }
};

}  // namespace mlrt::detail
