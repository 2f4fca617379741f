// Turns whatever audio a caller holds (a file, a PCM buffer in any format, a
// sample array at some rate, a captured sample buffer) into 32-bit float mono
// samples at the converter's target rate, 16 kHz unless chosen otherwise.
// Holds no state besides its configuration: one instance may serve many
// threads at once, and a failed call leaves it usable.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vocalith/audio/AudioConverterError.hpp"
#include "vocalith/audio/AudioFileError.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/audio/SampleBuffer.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class AudioConverter {
 public:
  // No format means Float32, 16,000 Hz, one channel, non-interleaved.
  explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
  // Float32 at `sampleRate`, one channel, non-interleaved; the rate must be
  // positive (std::invalid_argument otherwise).
  AudioConverter(double sampleRate, bool debug);

  // The package-wide default instance (16 kHz, debug off).
  static const AudioConverter& shared();

  const AppLogger& logger() const { return logger_; }
  const AudioFormat& targetFormat() const { return targetFormat_; }
  bool debug() const { return debug_; }

  // The buffer's samples in the target form: copied when the buffer already
  // has the target format, converted otherwise.
  std::vector<float> resampleBuffer(const AudioPcmBuffer& buffer) const;
  // The whole file as mono samples at the target rate. Errors of opening or
  // reading the file are AudioFileError, passed on as they are.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
  // The same, but none as soon as the file yields more than maximumSamples at
  // the target rate: memory stays bounded whatever length the header gives
  // (none, or a wrong one).
  std::optional<std::vector<float>> resampleAudioFile(const std::filesystem::path& path,
                                                      std::size_t maximumSamples) const;
  // Samples at `sampleRate` brought to the target rate; the input itself when
  // the rates are equal.
  std::vector<float> resample(std::vector<float> samples, double sampleRate) const;
  // Mono samples from one rate to another (empty input gives empty output).
  std::vector<float> resample(std::span<const float> samples, double sourceRate, double destinationRate) const;
  // The first channel of the buffer converted to `outputFormat` (a mono
  // output is the equal-weight mix of the input channels).
  std::vector<float> convertBuffer(const AudioPcmBuffer& buffer, const AudioFormat& outputFormat) const;
  // makePCMBuffer, then always convertBuffer to the target format.
  std::vector<float> resampleSampleBuffer(const SampleBuffer& sampleBuffer) const;
  // A PCM buffer holding the sample buffer's frames in its own format.
  static AudioPcmBuffer makePCMBuffer(const SampleBuffer& sampleBuffer);

  // Same rate, channel count, sample type and interleaving as the target.
  bool isTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }
  // The first channel's samples, frameLength of them; empty for a buffer
  // without float samples or without frames.
  static std::vector<float> extractSamples(const AudioPcmBuffer& buffer);

 private:
  std::vector<float> convertManually(const AudioPcmBuffer& buffer, const AudioFormat& outputFormat) const;
  std::vector<float> resampleMono(std::span<const float> samples, double sourceRate, double destinationRate,
                                  std::size_t inputFrames) const;

  AppLogger logger_;
  AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace vocalith
