// A sequence of 32-bit float samples that can be copied out by range, so a
// window of a long recording can be read without holding all of it.
#pragma once

#include <cstdint>

namespace vocalith {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;

  // Copies min(count, sampleCount - offset) samples from `offset` to the
  // start of `destination`; a negative offset counts as 0, and nothing is
  // copied for count <= 0 or an offset at or past the end. Elements beyond
  // those copied are left as they were. May throw.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

}  // namespace vocalith
