// Converts captured audio to the recognizer's form, 16 kHz mono float: one
// resampler per recording, fed each block once and drained at the end, so
// no sample is lost or repeated between blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace murmelo::platform {

inline constexpr double kTargetSampleRate = 16000.0;

// Not thread safe: one capture thread at a time.
class Resampler {
 public:
  // Throws AudioRecorderError::converterUnavailable with the input format.
  Resampler(double inputRate, std::uint32_t channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Converts `interleaved` frames; the output is appended to `out`. The
  // channels are averaged.
  void convert(std::span<const float> interleaved, std::vector<float>& out);
  // Appends what the filter still holds; the resampler then starts afresh.
  void drain(std::vector<float>& out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  double inputRate_;
  std::uint32_t channels_;
};

}  // namespace murmelo::platform
