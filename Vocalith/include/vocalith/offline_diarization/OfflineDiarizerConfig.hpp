// The offline diarizer's configuration: six parts with their defaults, the
// two speaker-count copies, the check that a run makes before it starts, and
// the window's sample counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    std::int64_t sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;

    // ⌊windowDurationSeconds × sampleRate⌋ (160000 with the defaults); none
    // when the product is not finite or does not fit 64 bits.
    std::optional<std::int64_t> windowSampleCount() const;
    // ⌊stepRatio × windowSampleCount⌋, raised to 1 below 2 (32000 with the defaults).
    std::optional<std::int64_t> stepSampleCount() const;
  };

  // Reuse a local speaker's embedding when its mask has hardly changed, or never.
  struct MaskSimilarity {
    float threshold = 0;
    bool operator==(const MaskSimilarity&) const = default;
  };
  struct NoSkip {
    bool operator==(const NoSkip&) const = default;
  };
  using EmbeddingSkipStrategy = std::variant<MaskSimilarity, NoSkip>;

  struct Embedding {
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = NoSkip{};
  };

  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;  // overrides both bounds
  };

  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export exportSettings;

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, Export exportSettings);

  // Every field but the speaker counts, which stay unset. The floating-point
  // fields in the first group, the others in the second, each in its order.
  struct Flat {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    double windowDurationSeconds = 10.0;
    double stepRatio = 0.2;
    double minSegmentDurationSeconds = 1.0;
    double minGapDurationSeconds = 0.1;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double convergenceTolerance = 0.0001;
    std::int64_t sampleRate = 16000;
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    EmbeddingSkipStrategy skipStrategy = NoSkip{};
    bool exclusiveSegments = true;
    std::int64_t maxIterations = 20;
    std::optional<std::string> embeddingsPath;
  };
  explicit OfflineDiarizerConfig(const Flat& flat);
  OfflineDiarizerConfig(double threshold, double warmStartFa, double warmStartFb, double windowDurationSeconds,
                        double stepRatio, double minSegmentDurationSeconds, double minGapDurationSeconds,
                        float speechOnsetThreshold, float speechOffsetThreshold, double minDurationOn,
                        double minDurationOff, double convergenceTolerance, std::int64_t sampleRate,
                        std::int64_t batchSize, bool excludeOverlap, EmbeddingSkipStrategy skipStrategy,
                        bool exclusiveSegments, std::int64_t maxIterations, std::optional<std::string> embeddingsPath);

  // A copy with the two bounds and no exact count.
  OfflineDiarizerConfig withSpeakerBounds(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  // A copy with the exact count and no bounds.
  OfflineDiarizerConfig withExactSpeakers(std::int64_t count) const;

  // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize)
  // for the first broken rule; after the fifteen rules, a window whose sample
  // count cannot be computed.
  void validate() const;
};

}  // namespace vocalith
