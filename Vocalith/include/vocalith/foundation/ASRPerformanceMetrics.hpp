// The timings, speed and memory of one recognition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;          // seconds in the preprocessor
  double encoderTime = 0;               // seconds in the encoder
  double decoderTime = 0;               // seconds in decoding
  double totalProcessingTime = 0;       // seconds for the whole recognition
  float rtfx = 0;                       // speed as a multiple of real time
  float peakMemoryMB = 0;               // peak memory in megabytes
  std::optional<float> gpuUtilization;  // graphics-processor utilisation in percent

  // Eight lines ("Performance Metrics:", then one per value), no final line feed.
  std::string summary() const;

  // An object with the seven keys in field order; "gpuUtilization" only when
  // it has a value. Throws EncodingError for a value JSON cannot hold.
  std::string toJson() const;
  // Requires the first six keys; a missing or null "gpuUtilization" is none.
  // Throws DecodingError.
  static ASRPerformanceMetrics fromJson(std::string_view json);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace vocalith
