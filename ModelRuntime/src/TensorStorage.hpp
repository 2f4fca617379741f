// Tensors over storage other than a vector of their own: a mapped weights
// file read in place, runtime buffers written by the kernels, and views into
// another tensor's values.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

// Floats made when they are first read: a weight stored in half precision
// stays in its file until something reads it as floats, so that a model
// whose products take their weights packed at load never holds them all
// widened at once.
// Thread safety: values() may be called from any number of threads at once;
// the first call makes them, the others wait for it.
class DeferredFloats {
 public:
  // `make` writes `count` floats; it runs once and is then let go.
  DeferredFloats(std::size_t count, std::function<void(float*)> make);
  const float* values() const;

 private:
  std::size_t count_;
  mutable std::function<void(float*)> make_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<float[]> values_;
};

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
  static const void* data(const Tensor& t) { return t.deferred_ ? t.deferredData() : t.data_; }
  // Floating values that `values` makes when they are first read.
  static Tensor deferred(ScalarType type, Shape shape, std::shared_ptr<const DeferredFloats> values);
  static bool isDeferred(const Tensor& t) { return t.deferred_; }
  // The same storage (made or not) as another floating type that holds every
  // value exactly.
  static Tensor widened(const Tensor& t, ScalarType type);
};

}  // namespace mlrt::detail
