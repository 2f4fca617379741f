// Speech segments from per-chunk speech probabilities: offline, a whole
// recording becomes padded segments with short blips dropped, short pauses
// bridged and long segments split at their best pause; streaming, a small
// state machine with hysteresis reports speech starts and ends. Positions are
// sample indices at 16 kHz; chunk i starts at sample 4096·i.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vocalith/foundation/Error.hpp"
#include "vocalith/streaming/VadTypes.hpp"

namespace vocalith {

enum class VadSegmentationConfigErrorKind { valueOutOfRange };

// A segmentation setting outside its limits; names the field.
class VadSegmentationConfigError : public ErrorInfo<VadSegmentationConfigError, VadSegmentationConfigErrorKind> {
 public:
  static VadSegmentationConfigError valueOutOfRange(std::string field, std::string limit, double value) {
    return make(Kind::valueOutOfRange, [&](VadSegmentationConfigError& e) {
      e.field_ = std::move(field);
      e.limit_ = std::move(limit);
      e.value_ = value;
    });
  }
  const std::string& field() const { return field_; }
  double value() const { return value_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string field_;
  std::string limit_;
  double value_ = 0;
};

struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;        // seconds; shorter segments are dropped
  double minSilenceDuration = 0.75;       // seconds; a pause this long ends a segment
  double maxSpeechDuration = 14.0;        // seconds; +infinity: no limit
  double speechPadding = 0.1;             // seconds added before and after each segment
  float silenceThresholdForSplit = 0.3f;  // pauses this quiet are preferred split points
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;  // seconds a pause must exceed to be a split candidate
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  VadSegmentationConfig() = default;
  // The validating initialiser: throws VadSegmentationConfigError naming the
  // first field outside its limits (NaN is outside every limit; durations
  // must be finite, except an infinite maxSpeechDuration).
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static VadSegmentationConfig defaultConfig() { return {}; }

  // With no explicit negative threshold: base − offset, at least 0.01.
  float effectiveNegativeThreshold(float baseThreshold) const;
  // The speech and negative thresholds for a base threshold.
  std::pair<float, float> thresholds(float baseThreshold) const;
};

struct CandidateSilence {
  std::int64_t start = 0;       // where the pause began
  std::int64_t duration = 0;    // samples to the chunk where speech resumed
  float minProbability = 1.0f;  // lowest probability among its silent chunks
};

struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  std::int64_t startSample(int sampleRate = 16000) const;
  std::int64_t endSample(int sampleRate = 16000) const;
  std::int64_t sampleCount(int sampleRate = 16000) const { return endSample(sampleRate) - startSample(sampleRate); }
  bool operator==(const VadSegment&) const = default;
};

struct VadStreamState {
  VadState modelState;
  bool triggered = false;                     // inside speech
  std::optional<std::int64_t> tempEndSample;  // where a pending pause began
  std::int64_t processedSamples = 0;

  static VadStreamState initial() { return {VadState::initial(), false, std::nullopt, 0}; }
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;
  std::optional<double> time;  // seconds, when asked for

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
};

struct VadStreamResult {
  VadStreamState state;  // pass with the next chunk
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

namespace vad_segmentation {

constexpr std::int64_t kSampleRate = 16000;
constexpr std::int64_t kChunkSamples = 4096;

// Seconds as a sample count, the fraction dropped; NaN and negative give 0,
// and very large or infinite values saturate far beyond any recording.
std::int64_t sampleCount(double seconds);

// Speech ranges [start, end) in samples, margins applied and clamped to
// [0, totalSamples], for one probability per 4096-sample chunk.
std::vector<std::pair<std::int64_t, std::int64_t>> speechSampleRanges(const std::vector<float>& probabilities,
                                                                      std::int64_t totalSamples,
                                                                      const VadSegmentationConfig& config,
                                                                      float baseThreshold);

// One step of the streaming state machine for a chunk of `chunkSamples`
// samples with probability p (the model state is the caller's to set).
VadStreamResult streamingStep(const VadStreamState& state, float probability, std::int64_t chunkSamples,
                              const VadSegmentationConfig& config, float baseThreshold, bool returnSeconds,
                              int timeResolution);

}  // namespace vad_segmentation

}  // namespace vocalith
