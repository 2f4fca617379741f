// The fixed numbers of the recognizers: the models' sample rate, window and
// frame geometry, widths, the confidence range and the boundary tokens.
#pragma once

#include <array>
#include <cstdint>

namespace vocalith {

struct ASRConstants {
  ASRConstants() = delete;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr double maxModelDurationSeconds = 15.0;
  static constexpr std::int64_t maxModelSamples = 240000;  // one model window
  static constexpr std::int64_t melHopSize = 160;          // samples per mel frame
  static constexpr std::int64_t encoderSubsampling = 8;    // mel frames per encoder frame
  static constexpr std::int64_t encoderHiddenSize = 1024;  // values per encoder frame (large models)
  static constexpr std::int64_t decoderHiddenSize = 640;   // values per prediction-network layer
  static constexpr std::int64_t samplesPerEncoderFrame = melHopSize * encoderSubsampling;  // 1280, 80 ms
  static constexpr double secondsPerEncoderFrame = 0.08;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  // The decoder drops its cached projection after these, and a repeat of one
  // across a window join is removed.
  static constexpr std::array<std::int64_t, 3> boundaryTokenIds = {7883, 7952, 7948};

  static constexpr bool isBoundaryToken(std::int64_t token) {
    for (const std::int64_t id : boundaryTokenIds) {
      if (id == token) return true;
    }
    return false;
  }

  // ceil(samples / 1280), divided in 64-bit floating point.
  static std::int64_t calculateEncoderFrames(std::int64_t samples);
};

}  // namespace vocalith
