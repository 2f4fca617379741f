/*
 * Builds the segmentation settings, which hold paddings and minimum lengths as frame counts. The
 * version taking seconds converts them and hands over to the one taking frames, so both fill in
 * the same defaults. The seconds themselves are not kept, so a later change of frame duration does
 * not rescale the counts.
 */
#include "vocalith/diarization/DiarizerTimelineConfig.hpp"

#include "diarization/NearestFrame.hpp"

namespace vocalith {
namespace {

constexpr float kDefaultFrameDuration = 0.08f;

}  // namespace

// --- configuration ------------------------------------------------------------

DiarizerTimelineConfig::DiarizerTimelineConfig(std::int64_t numSpeakers, float frameDurationSeconds)
    : numSpeakers(numSpeakers), frameDurationSeconds(frameDurationSeconds) {}

DiarizerTimelineConfig DiarizerTimelineConfig::withFrames(std::optional<std::int64_t> numSpeakers,
                                                          std::optional<float> frameDurationSeconds,
                                                          float onsetThreshold, float offsetThreshold,
                                                          std::int64_t onsetPadFrames, std::int64_t offsetPadFrames,
                                                          std::int64_t minFramesOn, std::int64_t minFramesOff,
                                                          std::optional<std::int64_t> maxStoredFrames) {
  // Defaults replace only absent values: one speaker and 0.08 seconds per frame. An explicit zero
  // is kept.
  DiarizerTimelineConfig config(numSpeakers.value_or(1), frameDurationSeconds.value_or(kDefaultFrameDuration));
  config.onsetThreshold = onsetThreshold;
  config.offsetThreshold = offsetThreshold;
  config.onsetPadFrames = onsetPadFrames;
  config.offsetPadFrames = offsetPadFrames;
  config.minFramesOn = minFramesOn;
  config.minFramesOff = minFramesOff;
  config.maxStoredFrames = maxStoredFrames;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(std::optional<std::int64_t> numSpeakers,
                                                           std::optional<float> frameDurationSeconds,
                                                           float onsetThreshold, float offsetThreshold,
                                                           float onsetPadSeconds, float offsetPadSeconds,
                                                           float minSecondsOn, float minSecondsOff,
                                                           std::optional<std::int64_t> maxStoredFrames) {
  // Resolved once, so that the conversions and the stored config use the same frame duration.
  const float frame = frameDurationSeconds.value_or(kDefaultFrameDuration);
  return withFrames(numSpeakers, frame, onsetThreshold, offsetThreshold, framesOf(onsetPadSeconds, frame),
                    framesOf(offsetPadSeconds, frame), framesOf(minSecondsOn, frame), framesOf(minSecondsOff, frame),
                    maxStoredFrames);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::defaultConfig() {
  // Created on the first call and shared by all callers; the language makes this initialisation
  // thread-safe, and the reference stays valid until program exit.
  static const DiarizerTimelineConfig config;
  return config;
}

std::int64_t DiarizerTimelineConfig::framesOf(float seconds, float frameDurationSeconds) {
  // The quotient is a fractional frame count, 6.25 for 0.5 seconds at 0.08, which nearestFrame
  // turns into a whole one. The frame duration must not be zero.
  return detail::nearestFrame(seconds / frameDurationSeconds);
}

void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
  // Converts with the frame duration held at this moment, so set that first; the same goes for the
  // setters below.
  onsetPadFrames = framesOf(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = framesOf(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinSecondsOn(float seconds) { minFramesOn = framesOf(seconds, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinSecondsOff(float seconds) { minFramesOff = framesOf(seconds, frameDurationSeconds); }

}  // namespace vocalith
