// Samples held in memory.
#pragma once

#include <vector>

#include "vocalith/audio/AudioSampleSource.hpp"

namespace vocalith {

// Gives a vector of samples the AudioSampleSource interface, through which ChunkProcessor holds
// its audio.
struct ArrayAudioSampleSource final : AudioSampleSource {
  ArrayAudioSampleSource() = default;
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // sampleCount() takes its answer from this vector on each call, so resizing it changes the
  // reported length at once.
  std::vector<float> samples;
};

}  // namespace vocalith
