// The Sortformer diarizer's streaming log-mel extraction. Frames follow the
// whole-recording grid of the feature loader: mel frame j is centred on
// sample 160·j and its 400-sample window covers samples 160·j − 200 …
// 160·j + 199 (zeros before the first sample, pre-emphasis from 0). A frame
// is made once its whole window has arrived, so any split of a recording
// into pieces gives the loader's frames, apart from the last ones, which the
// loader computes over its end padding.
//
// Thread safety: none; the diarizer calls it under its lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace vocalith::sortformer {

class StreamFeatures {
 public:
  StreamFeatures();

  void append(std::span<const float> samples);
  // Appends every frame whose window has arrived to `features` (frame-major);
  // returns how many were appended.
  std::int64_t extract(std::vector<float>& features);
  // Samples from the start of the stream needed for `frames` frames in all.
  static std::int64_t samplesFor(std::int64_t frames);

  // Samples received since the start of the stream.
  std::int64_t received() const { return audioStart_ + static_cast<std::int64_t>(audioBuffer_.size()); }
  std::int64_t framesExtracted() const { return framesExtracted_; }
  const std::vector<float>& audioBuffer() const { return audioBuffer_; }
  // The sample just before the buffer (0 at the start).
  float lastAudioSample() const { return lastAudioSample_; }
  // A new stream: no samples, no frames.
  void clear();

 private:
  AudioMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  std::int64_t audioStart_ = 0;
  float lastAudioSample_ = 0;
  std::int64_t framesExtracted_ = 0;
  std::vector<float> scratch_;
};

}  // namespace vocalith::sortformer
