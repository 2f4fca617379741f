/*
 * Allocates zero-filled tensors with aligned strides, keeps some of them in a pool under string
 * keys, and copies into or re-views existing tensors. Allocation goes through ANEMemoryUtils, and
 * its failures surface here as DiarizerError. The pool is the only shared state: bufferLock_
 * guards it, and the copy and view functions do not touch it.
 */
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

mlrt::MultiArrayPtr ANEMemoryOptimizer::createAlignedArray(const mlrt::Shape& shape, mlrt::DataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    throw DiarizerError::memoryAllocationFailed();
  }
}

mlrt::MultiArrayPtr ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const mlrt::Shape& shape,
                                                        mlrt::DataType dataType) {
  // The lock is held through the allocation, so threads racing for one new key end up with the
  // same array. createAlignedArray takes no lock, so calling it here cannot deadlock.
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  // A hit returns the array with whatever its last user left in it; only a new one is zeroed. A
  // different shape or type replaces the entry.
  if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) return it->second;
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

void ANEMemoryOptimizer::preallocateBuffer(const std::string& key, const mlrt::Shape& shape, mlrt::DataType dataType) {
  std::lock_guard lock(bufferLock_);
  bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

void ANEMemoryOptimizer::copyIntoMultiArray(std::span<const float> source, mlrt::MultiArray& destination,
                                            std::int64_t offset, bool zeroRemainder) {
  if (destination.dataType() != mlrt::DataType::float32) return;
  const std::int64_t count = destination.count();
  if (offset < 0 || offset > count) return;
  // Clips to the room left: with count 10, offset 8 and 5 source values, n is 2 and three values
  // are dropped.
  const std::int64_t n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
  auto* data = destination.dataAs<float>();
  if (destination.isContiguous()) {
    std::memcpy(data + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (zeroRemainder) std::fill(data + offset + n, data + count, 0.0f);
    return;
  }
  // Padded rows: address each logical element through the strides.
  for (std::int64_t i = 0; i < n; ++i) data[destination.offsetOf(offset + i)] = source[static_cast<std::size_t>(i)];
  if (zeroRemainder)
    for (std::int64_t i = offset + n; i < count; ++i) data[destination.offsetOf(i)] = 0.0f;
}

mlrt::MultiArrayPtr ANEMemoryOptimizer::makeZeroCopyView(const mlrt::MultiArrayPtr& source, const mlrt::Shape& shape,
                                                         std::int64_t offset) {
  std::int64_t viewCount = 1;
  for (auto d : shape) {
    if (d < 0) throw DiarizerError::invalidArrayBounds();
    viewCount *= d;
  }
  if (offset < 0 || source->count() < viewCount + offset) throw DiarizerError::invalidArrayBounds();
  // The view uses aligned strides: its padded rows must stay inside the
  // storage the source addresses too.
  const mlrt::Shape strides = ANEMemoryUtils::alignedStrides(shape);
  // Padding makes the reach exceed the element count: for shape {2, 3} with row stride S it is 1 +
  // S + 2, not 6.
  std::int64_t reach = viewCount == 0 ? 0 : 1;
  for (std::size_t i = 0; i < shape.size() && viewCount > 0; ++i) reach += (shape[i] - 1) * strides[i];
  if (offset + reach > source->storageSpan()) throw DiarizerError::invalidArrayBounds();
  // The offset counts elements, so it is scaled to bytes for the char pointer.
  auto* base =
      static_cast<char*>(source->data()) + offset * static_cast<std::int64_t>(mlrt::elementSize(source->dataType()));
  // The deleter frees nothing; its captured pointer keeps the source storage alive as long as the
  // view.
  return mlrt::MultiArray::wrap(base, shape, source->dataType(), strides, [keep = source](void*) {});
}

}  // namespace vocalith
