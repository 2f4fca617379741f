// The range rule shared by the sample sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vocalith {

// Samples are 4 bytes each. A negative offset becomes 0 without shortening count, and the end is
// cut: 10 samples, offset 8, count 5 copies 2 and leaves the rest of destination untouched.
inline void copySampleRange(const void* samples, std::int64_t sampleCount, float* destination, std::int64_t offset,
                            std::int64_t count) {
  if (count <= 0 || sampleCount <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= sampleCount) return;
  const std::int64_t n = std::min(count, sampleCount - offset);
  std::memcpy(destination, static_cast<const std::byte*>(samples) + offset * 4, static_cast<std::size_t>(n) * 4);
}

}  // namespace vocalith
