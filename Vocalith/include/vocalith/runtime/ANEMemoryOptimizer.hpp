// A lock-guarded pool of aligned model arrays by name, with copies into
// arrays and zero-copy views; failures are diarizer errors.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>

#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"

namespace vocalith {

class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t alignment = ANEMemoryUtils::alignment;
  static constexpr std::int64_t tileSize = ANEMemoryUtils::tileSize;

  ANEMemoryOptimizer() = default;

  // A zero-filled aligned array; any failure is DiarizerError memoryAllocationFailed.
  mlrt::MultiArrayPtr createAlignedArray(const mlrt::Shape& shape, mlrt::DataType dataType);
  // The pooled array of `key` when its shape and type match (shared, not
  // cleared); otherwise a new zero-filled one that replaces the entry.
  mlrt::MultiArrayPtr getPooledBuffer(const std::string& key, const mlrt::Shape& shape, mlrt::DataType dataType);
  void preallocateBuffer(const std::string& key, const mlrt::Shape& shape, mlrt::DataType dataType);
  void clearBufferPool();
  std::size_t pooledBufferCount() const;

  // Copies the source's first n = min(count − offset, source size) values to
  // the destination's logical elements offset … offset + n − 1 (through its
  // strides) and, with zeroRemainder, clears the logical elements after them.
  // Only float32 destinations are written; an offset past the count copies nothing.
  void copyIntoMultiArray(std::span<const float> source, mlrt::MultiArray& destination, std::int64_t offset,
                          bool zeroRemainder);

  // A view of `shape` (aligned strides) over the source's storage from
  // element `offset`. Throws DiarizerError invalidArrayBounds when the
  // elements or the strided span of the view would reach past the source.
  mlrt::MultiArrayPtr makeZeroCopyView(const mlrt::MultiArrayPtr& source, const mlrt::Shape& shape,
                                       std::int64_t offset);

 private:
  std::map<std::string, mlrt::MultiArrayPtr> bufferPool_;
  mutable std::mutex bufferLock_;
};

}  // namespace vocalith
