// The outcome of one transcription.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/ASRPerformanceMetrics.hpp"
#include "vocalith/foundation/TokenTiming.hpp"

namespace vocalith {

struct ASRResult {
  std::string text;
  float confidence = 0;                                      // overall confidence, 0...1
  double duration = 0;                                       // seconds of transcribed audio
  double processingTime = 0;                                 // wall-clock seconds spent producing the result
  std::optional<std::vector<TokenTiming>> tokenTimings;      // in token order
  std::optional<ASRPerformanceMetrics> performanceMetrics;   // stage timings
  std::optional<std::vector<std::string>> ctcDetectedTerms;  // vocabulary terms found in the audio
  std::optional<std::vector<std::string>> ctcAppliedTerms;   // vocabulary terms applied to the text

  // duration / processingTime in 32-bit floats: infinite for a zero
  // processing time, not a number for zero over zero.
  float rtfx() const;

  // A copy with the text and both term lists replaced; the rest unchanged.
  ASRResult withText(std::string newText, std::optional<std::vector<std::string>> detectedTerms = std::nullopt,
                     std::optional<std::vector<std::string>> appliedTerms = std::nullopt) const;

  // An object with the keys in field order; absent fields give no key.
  // Throws EncodingError for a number JSON cannot hold.
  std::string toJson() const;
  // "text", "confidence", "duration" and "processingTime" are required; the
  // other keys may be missing or null; unknown keys are ignored. Throws DecodingError.
  static ASRResult fromJson(std::string_view json);

  bool operator==(const ASRResult&) const = default;
};

}  // namespace vocalith
