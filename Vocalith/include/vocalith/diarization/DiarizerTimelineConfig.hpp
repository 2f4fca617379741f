// How a diarizer timeline turns per-frame speaker probabilities into
// segments: thresholds, pad frames, minimum lengths, gap bridging and how many
// finalized rows it keeps. Time is counted in model output frames.
#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

struct DiarizerTimelineConfig {
  std::int64_t numSpeakers = 4;        // speaker slots: the columns of every prediction row
  float frameDurationSeconds = 0.08f;  // seconds per frame, for conversions only
  float onsetThreshold = 0.5f;         // a run opens at a value strictly above
  float offsetThreshold = 0.5f;        // an open run continues at values at or above
  std::int64_t onsetPadFrames = 0;     // frames added before the opening frame (start clamped at 0)
  std::int64_t offsetPadFrames = 0;    // frames added after the closing frame
  std::int64_t minFramesOn = 0;        // a closed run survives only when longer than this
  std::int64_t minFramesOff = 0;       // a run starting at most this long after the previous run's end continues it
  std::optional<std::int64_t> maxStoredFrames;  // finalized rows kept; none: all

  // The default configuration: 4 slots, 0.08 s, 0.5 and 0.5, no pads, no minimums, no limit.
  DiarizerTimelineConfig() = default;
  // The two values, thresholds 0.5, no pads, no minimums, no limit.
  DiarizerTimelineConfig(std::int64_t numSpeakers, float frameDurationSeconds);

  // Every field as given; an absent slot count gives 1, an absent frame duration 0.08.
  static DiarizerTimelineConfig withFrames(std::optional<std::int64_t> numSpeakers,
                                           std::optional<float> frameDurationSeconds, float onsetThreshold,
                                           float offsetThreshold, std::int64_t onsetPadFrames,
                                           std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                           std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames);
  // As withFrames, with the four frame counts given in seconds, each stored as
  // the nearest whole number of frames (halves away from zero). Throws
  // std::invalid_argument when a quotient is not finite or does not fit 64 bits.
  static DiarizerTimelineConfig withSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minSecondsOn, float minSecondsOff,
                                            std::optional<std::int64_t> maxStoredFrames);

  static const DiarizerTimelineConfig& defaultConfig();

  // The frame counts in seconds; the setters store the nearest whole number of
  // frames (halves away from zero) and throw as withSeconds does.
  float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
  void setOnsetPadSeconds(float seconds);
  float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
  void setOffsetPadSeconds(float seconds);
  float minSecondsOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
  void setMinSecondsOn(float seconds);
  float minSecondsOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
  void setMinSecondsOff(float seconds);

  // Nearest whole number of frames of `seconds` (halves away from zero).
  static std::int64_t framesOf(float seconds, float frameDurationSeconds);

  bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace vocalith
