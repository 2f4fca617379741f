/*
 * Tests embeddings and audio against fixed thresholds. validateAudio collects each problem it
 * finds instead of stopping at the first, and takes its loudness from calculateRMS.
 */
#include "vocalith/diarization/AudioValidation.hpp"

#include <cmath>

namespace vocalith {

bool AudioValidation::isValidEmbedding(std::span<const float> embedding) {
  if (embedding.empty()) return false;
  float sum = 0;
  for (float x : embedding) {
    if (!std::isfinite(x)) return false;
    sum += x * x;
  }
  return std::sqrt(sum) > 0.1f;
}

float AudioValidation::calculateRMS(std::span<const float> samples) {
  if (samples.empty()) return 0;
  float sum = 0;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult result;
  // The duration assumes 16 kHz input: 8000 samples count as 0.5 s and are too short.
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
  // Empty input gathers all three issues, since its duration and RMS are both 0.
  if (samples.empty()) result.issues.emplace_back("No audio data");
  if (calculateRMS(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

}  // namespace vocalith
