// The configuration of the streaming Sortformer diarizer, and its presets:
// one per published model variant. Chunk lengths, contexts, queue and cache
// sizes count output frames of `subsamplingFactor` mel frames each.
#pragma once

#include <optional>

#include "vocalith/foundation/ModelNames.hpp"

namespace vocalith {

struct SortformerConfig {
  using Variant = ModelNames::Sortformer::Variant;

  // The fields' defaults are those of the default preset, without a variant.
  SortformerConfig() = default;
  // The settable fields in order, with three clamps: chunkLen at least 1;
  // spkcacheLen at least (spkcacheSilFramesPerSpk + 1) × numSpeakers;
  // spkcacheUpdatePeriod between chunkLen and fifoLen + chunkLen. Changing a
  // field later does not re-apply them.
  SortformerConfig(std::optional<Variant> modelVariant, int chunkLen, int chunkLeftContext, int chunkRightContext,
                   int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod, int spkcacheSilFramesPerSpk, bool debugMode,
                   float silenceThreshold, float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                   float weakBoostRate, float minPosScoresRate);

  // The published model bundle of this geometry; none: no bundle can be downloaded for it.
  std::optional<Variant> modelVariant;
  static constexpr int numSpeakers = 4;
  static constexpr int preEncoderDims = 512;
  static constexpr int subsamplingFactor = 8;
  int chunkLen = 6;
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int spkcacheUpdatePeriod = 31;
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  static constexpr int sampleRate = 16000;
  static constexpr int melWindow = 400;
  static constexpr int melStride = 160;
  static constexpr int melFeatures = 128;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  static constexpr int maxIndex = 99999;

  // The variant's preset (built once; its modelVariant is that variant).
  static const SortformerConfig& preset(Variant variant);
  // The default preset: that of fastV2_1.
  static const SortformerConfig& defaultPreset() { return preset(Variant::fastV2_1); }

  // Seconds per output frame, in 32-bit floats (0.08).
  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  // The mel-frame length of the model's chunk input.
  int chunkInputMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  // The mel frames by which the chunk start advances.
  int chunkMelFrames() const { return subsamplingFactor * chunkLen; }
  // Same model input shapes: chunk input length, queue and cache lengths.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkInputMelFrames() == other.chunkInputMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
  }

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace vocalith
