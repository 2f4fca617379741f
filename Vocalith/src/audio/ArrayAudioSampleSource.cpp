/*
 * Serves ranges of samples held in memory by passing the array and its size to copySampleRange.
 */
#include "vocalith/audio/ArrayAudioSampleSource.hpp"

#include "audio/SampleRangeCopy.hpp"

namespace vocalith {

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copySampleRange(samples.data(), sampleCount(), destination, offset, count);
}

}  // namespace vocalith
