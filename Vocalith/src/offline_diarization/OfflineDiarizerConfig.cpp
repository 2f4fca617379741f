/*
 * Builds, copies and checks the diarizer's settings, and gives the text for its errors. Settings
 * arrive either already grouped or as a flat list that is spread over the groups. The constructors
 * accept any values; validate is the step that rejects bad ones, by throwing at the first rule
 * broken. The derived sample counts return nothing when they do not fit a 64-bit integer, so they
 * can be asked for before validation.
 */
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"

#include <charconv>
#include <cmath>

#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"

namespace vocalith {
namespace {

// The shortest text that reads back as the same value ("0.6", "nan", "inf").
template <typename T>
std::string shortest(T value) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code is not consulted.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Drops the fraction, or returns nothing if the result does not fit. The range test comes first
// because casting an out-of-range double is undefined. The lower bound, -2^63, is itself allowed,
// while 2^63 is one past the largest 64-bit integer and is refused.
std::optional<std::int64_t> truncated(double product) {
  if (!std::isfinite(product) || product < -9223372036854775808.0 || product >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(product);
}

}  // namespace

// Puts a prefix for the kind before the stored message, except for noSpeechDetected, whose text is
// fixed and ignores the message.
std::string OfflineDiarizationError::describe() const {
  switch (kind()) {
    case Kind::modelNotLoaded: return "Model not loaded: " + message_;
    case Kind::invalidConfiguration: return "Invalid configuration: " + message_;
    case Kind::invalidBatchSize: return "Invalid batch size: " + message_;
    case Kind::processingFailed: return "Processing failed: " + message_;
    case Kind::exportFailed: return "Failed to export data: " + message_;
    case Kind::noSpeechDetected: return "No speech detected in audio";
  }
  return {};
}

// Rounds towards zero: 1.5 s at 11025 Hz is 16537.5 and gives 16537.
std::optional<std::int64_t> OfflineDiarizerConfig::Segmentation::windowSampleCount() const {
  return truncated(windowDurationSeconds * static_cast<double>(sampleRate));
}

// Taken from the already truncated window, so the step matches the window really used: a window of
// 160000 samples and a ratio of 0.25 give 40000.
std::optional<std::int64_t> OfflineDiarizerConfig::Segmentation::stepSampleCount() const {
  const std::optional<std::int64_t> window = windowSampleCount();
  if (!window) return std::nullopt;
  const std::optional<std::int64_t> step = truncated(stepRatio * static_cast<double>(*window));
  if (!step) return std::nullopt;
  // The step is at least one sample; a step of 0 would not advance through the audio.
  return *step < 2 ? 1 : *step;
}

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSettings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(clustering),
      vbx(vbx),
      postProcessing(postProcessing),
      exportSettings(std::move(exportSettings)) {}

// Passes the fields on by position. Many neighbours have the same type, so a swapped pair would
// still compile; keep this order in line with the constructor below.
OfflineDiarizerConfig::OfflineDiarizerConfig(const Flat& f)
    : OfflineDiarizerConfig(f.threshold, f.warmStartFa, f.warmStartFb, f.windowDurationSeconds, f.stepRatio,
                            f.minSegmentDurationSeconds, f.minGapDurationSeconds, f.speechOnsetThreshold,
                            f.speechOffsetThreshold, f.minDurationOn, f.minDurationOff, f.convergenceTolerance,
                            f.sampleRate, f.batchSize, f.excludeOverlap, f.skipStrategy, f.exclusiveSegments,
                            f.maxIterations, f.embeddingsPath) {}

// Spreads the flat values over the groups. The braces fill each group in the order its fields are
// declared, so reordering a struct means reordering its list here. The three speaker counts start
// unset and can be filled in through the two methods below.
OfflineDiarizerConfig::OfflineDiarizerConfig(double threshold, double warmStartFa, double warmStartFb,
                                             double windowDurationSeconds, double stepRatio,
                                             double minSegmentDurationSeconds, double minGapDurationSeconds,
                                             float speechOnsetThreshold, float speechOffsetThreshold,
                                             double minDurationOn, double minDurationOff, double convergenceTolerance,
                                             std::int64_t sampleRate, std::int64_t batchSize, bool excludeOverlap,
                                             EmbeddingSkipStrategy skipStrategy, bool exclusiveSegments,
                                             std::int64_t maxIterations, std::optional<std::string> embeddingsPath)
    : segmentation{windowDurationSeconds, sampleRate,           minDurationOn, minDurationOff, stepRatio,
                   speechOnsetThreshold,  speechOffsetThreshold},
      embedding{batchSize, excludeOverlap, minSegmentDurationSeconds, skipStrategy},
      clustering{threshold, warmStartFa, warmStartFb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxIterations, convergenceTolerance},
      postProcessing{minGapDurationSeconds, exclusiveSegments},
      exportSettings{std::move(embeddingsPath)} {}

// Returns a changed copy and leaves this object alone. The exact count is cleared because
// SpeakerCountConstraints::resolve would let it override both bounds. Passing no value for a side
// removes that bound.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerBounds(std::optional<std::int64_t> min,
                                                               std::optional<std::int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

// The counterpart of withSpeakerBounds: sets the exact count and drops any earlier bounds. The
// count is not checked here; resolve later clamps it to between 1 and the number of embeddings, so
// 0 is treated as 1.
OfflineDiarizerConfig OfflineDiarizerConfig::withExactSpeakers(std::int64_t count) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = count;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

// Throws at the first broken rule, so a configuration with several faults reports one at a time.
// The order matters where a rule builds on an earlier one. Speaker counts are not examined, since
// resolve brings them into range during clustering.
void OfflineDiarizerConfig::validate() const {
  using E = OfflineDiarizationError;
  const Clustering& c = clustering;
  const Segmentation& s = segmentation;
  // Each rule states what the value must satisfy, so NaN breaks every one.
  if (!(c.threshold > 0 && c.threshold <= 1.4142135623730951)) {
    throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " + shortest(c.threshold));
  }
  if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
    throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + shortest(c.warmStartFa) +
                                  ", Fb=" + shortest(c.warmStartFb) + ")");
  }
  if (!(s.windowDurationSeconds > 0)) {
    throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                  shortest(s.windowDurationSeconds));
  }
  // The rate is an integer, so at least 1 is the same as positive.
  if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
  if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
    throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + shortest(s.stepRatio));
  }
  if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32)) {
    throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (!(vbx.maxIterations >= 1)) {
    throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
  // Zero is allowed for this and the next three durations.
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
  if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
    throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                  shortest(s.speechOnsetThreshold));
  }
  // The onset has already been found to lie in [0, 1], so comparing with it also keeps the offset
  // at or below 1. With an onset of 0.5, an offset of 0.5 passes and 0.6 does not.
  if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
    throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                  shortest(s.speechOffsetThreshold));
  }
  // A window the pipeline cannot size would go on with a wrong one.
  if (!s.windowSampleCount()) {
    // Infinity passes the test for a positive window and is stopped here. So is 1e18 s at 16000
    // Hz, whose 1.6e22 samples exceed the limit of about 9.2e18.
    throw E::invalidConfiguration("segmentation window sample count (windowDurationSeconds * sampleRate = " +
                                  shortest(s.windowDurationSeconds * static_cast<double>(s.sampleRate)) +
                                  ") does not fit a 64-bit integer");
  }
}

}  // namespace vocalith
