// Storage for the values that operations compute. Large blocks come back to
// a process-wide cache when their last user lets go and serve later results
// of their size or up to four times smaller: a prediction then neither asks
// the system for fresh pages (and their page faults) nor clears memory it is
// about to overwrite.
#pragma once

#include <cstddef>
#include <memory>

namespace mlrt {
class MultiArray;
}

namespace mlrt::detail {

// Thread safety: both functions may be called from any thread; the cache of
// blocks is guarded by a mutex of its own. A block may be released on another
// thread than the one that took it.
//
// At least `bytes` of 64-byte aligned, uninitialised memory.
std::shared_ptr<void> allocateBuffer(std::size_t bytes);

// Counts storage taken for values into the allocation counters (Profiling.hpp).
void noteAllocation(std::uint64_t bytes);

// Whether `owner` holds a block made by allocateBuffer.
bool isBuffer(const std::shared_ptr<const void>& owner);

// An owner for the storage of a caller's array that the caller handed over
// to a prediction: values may be computed into it, like into a buffer.
std::shared_ptr<const void> handOver(std::shared_ptr<MultiArray> array);
// The array behind a handed-over owner (null for any other owner).
std::shared_ptr<MultiArray> handedOverArray(const std::shared_ptr<const void>& owner);
// A buffer, or storage handed over: kernels may write into it once nothing
// else holds it.
bool isWritable(const std::shared_ptr<const void>& owner);

}  // namespace mlrt::detail
