// What this test program holds on the heap: every operator new and delete of
// the process is counted (by the allocator's usable size), so a test can
// bound the peak a reader reaches relative to its input, on any machine.
#pragma once

#include <cstdint>

namespace heapuse {

// False where a sanitizer's runtime brings the process's operator new (it
// cannot be replaced there): nothing is counted.
bool counting();

// Bytes allocated through operator new and not yet freed.
std::int64_t liveBytes();

// The peak of liveBytes() since the object was made, less liveBytes() then.
// One at a time: making one restarts the peak.
class PeakSince {
 public:
  PeakSince();
  std::int64_t bytes() const;

 private:
  std::int64_t start_;
};

}  // namespace heapuse
