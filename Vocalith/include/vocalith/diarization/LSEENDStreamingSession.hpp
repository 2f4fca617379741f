// One audio stream through an LS-EEND engine: samples become model rows
// (streaming feature extractor), the model is stepped once per row carrying
// its state, and every push returns the newly answered frames with a preview
// of the frames taken in but not yet answered. The model answers a row
// convDelay steps later: the first convDelay steps run with "decode" 0 and
// their outputs are dropped; a preview runs decode-only steps on a copy of
// the state. finalize() completes the last frames.
//
// Thread safety: one caller at a time (the diarizer calls it under its
// lock); each model step takes the engine's lock for that step only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vocalith/diarization/LSEENDFeatures.hpp"
#include "vocalith/diarization/LSEENDInferenceHelper.hpp"
#include "vocalith/diarization/LSEENDMatrix.hpp"

namespace vocalith {

class LSEENDStreamingSession {
 public:
  // Throws LSEENDError unsupportedAudio for a rate other than the model's.
  LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, std::int64_t inputSampleRate,
                         std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);

  // None for empty input or when nothing was answered and nothing is
  // pending. Throws LSEENDError unsupportedAudio once finalized. A failing
  // push keeps what the steps before the failure answered.
  std::optional<LSEENDStreamingUpdate> pushAudio(std::span<const float> samples);
  // Pads the last block, runs the remaining rows and answers the pending
  // frames; none when already finalized or nothing is left.
  std::optional<LSEENDStreamingUpdate> finalize();
  // Everything answered so far.
  LSEENDInferenceResult inferenceResult() const;

  bool finalized() const { return finalized_; }
  std::int64_t totalInputSamples() const { return totalInputSamples_; }
  std::int64_t totalFeatureFrames() const { return totalFeatureFrames_; }
  std::int64_t emittedFrames() const { return emittedFrames_; }
  const std::shared_ptr<LSEENDInferenceHelper>& engine() const { return engine_; }

 private:
  LSEENDMatrix runFrames(const LSEENDMatrix& frames);
  LSEENDMatrix decodeOnly(const LSEENDModelState& from, std::int64_t count) const;
  std::optional<LSEENDStreamingUpdate> updateOf(const LSEENDMatrix& batch, bool preview);
  double durationSeconds() const;

  std::shared_ptr<LSEENDInferenceHelper> engine_;
  std::int64_t inputSampleRate_;
  std::unique_ptr<LSEENDStreamingFeatureExtractor> featureExtractor_;
  LSEENDModelState state_;
  std::vector<float> zeroFrame_;
  std::vector<LSEENDMatrix> fullLogitChunks_;
  bool finalized_ = false;
  std::int64_t totalInputSamples_ = 0;
  std::int64_t totalFeatureFrames_ = 0;
  std::int64_t emittedFrames_ = 0;
};

}  // namespace vocalith
