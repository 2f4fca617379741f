// Sanity checks of embeddings and recordings for the diarizer. Stateless.
#pragma once

#include <span>

#include "vocalith/diarization/DiarizationResult.hpp"

namespace vocalith {

struct AudioValidation {
  // Non-empty, every element finite, Euclidean norm above 0.1.
  static bool isValidEmbedding(std::span<const float> embedding);
  // sqrt(sum of squares ÷ count); 0 for no samples.
  static float calculateRMS(std::span<const float> samples);
  // Issues, in order: "Audio too short (minimum 1 second)" (below 16,000
  // samples), "No audio data", "Audio too quiet or silent" (RMS below 0.01).
  static AudioValidationResult validateAudio(std::span<const float> samples);
};

}  // namespace vocalith
