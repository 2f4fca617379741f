/*
 * Turns a stream of audio buffers into down and up events by watching their loudness. After
 * reset(), the first buffers only measure the background level, from which an open and a lower
 * close threshold are derived; the gap between them keeps a level hovering near one from flipping
 * the state. All progress lives in `state_`, so buffers must arrive in time order. An up event
 * carries the sound captured since the down, led by the pre-roll kept from just before it.
 */
#include "murmelo/handle/HandleEdgeDetector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "unilog/Log.hpp"

namespace murmelo {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "handle.trigger");
  return log;
}
}  // namespace

// Root mean square and peak of one buffer; an empty one returns early, which avoids a division by
// zero.
HandleEdgeDetector::Level HandleEdgeDetector::measure(std::span<const float> samples) {
  if (samples.empty()) return {};
  float sumOfSquares = 0;
  float peak = 0;
  for (const float s : samples) {
    sumOfSquares += s * s;
    peak = std::max(peak, std::fabs(s));
  }
  return {std::sqrt(sumOfSquares / static_cast<float>(samples.size())), peak};
}

double HandleEdgeDetector::nominalBufferMilliseconds(double sampleRate) { return bufferFrames / sampleRate * 1000.0; }

void HandleEdgeDetector::reset(double startUptime) {
  state_ = MonitorState{};
  state_.calibrationStartedAt = startUptime;
}

void HandleEdgeDetector::rollPreRoll(std::span<const float> samples) {
  if (samples.empty()) return;
  auto& roll = state_.preRollSamples;
  roll.insert(roll.end(), samples.begin(), samples.end());
  if (roll.size() > static_cast<std::size_t>(preRollSampleCount)) {
    roll.erase(roll.begin(), roll.end() - preRollSampleCount);
  }
}

// Note the order: `peak` comes before `rms`, the reverse of how measure() fills its result. `t` is
// in seconds, while `d` is added to the millisecond counters.
std::optional<HandleTriggerEvent> HandleEdgeDetector::detectEdges(std::span<const float> samples, float peak, float rms,
                                                                  double t, double d) {
  MonitorState& s = state_;
  s.lastPeak = std::max(s.lastPeak, peak);

  if (!s.calibrated) {
    s.calibrationLevels.push_back(rms);
    if (t - s.calibrationStartedAt < calibrationSeconds) {
      rollPreRoll(samples);
      return std::nullopt;
    }
    std::vector<float> sorted = s.calibrationLevels;
    std::sort(sorted.begin(), sorted.end());
    // The median keeps a few loud buffers from raising the floor. A floor of 0.001 opens at 0.02
    // and closes at 0.008; a floor of 0 falls back to 0.003 and 0.001. The buffer that ends
    // calibration goes on to the edge check below.
    s.floor = sorted[sorted.size() / 2];
    s.openThreshold = std::max(20.0f * s.floor, 0.003f);
    s.closeThreshold = std::max(8.0f * s.floor, 0.001f);
    s.calibrated = true;
    s.calibrationLevels.clear();
    logger().info(fmt::format("calibrated handle monitor floor={:f} open={:f} close={:f}", s.floor, s.openThreshold,
                              s.closeThreshold));
  }

  if (t - s.lastLogAt >= 1.0) {
    s.lastLogAt = t;
    logger().info(fmt::format("handle monitor level rms={:f} peak={:f} state={}", rms, peak, s.isDown ? "down" : "up"));
  }

  // Both edges set `lastEdgeAt`, so the pause applies after a down as well as after an up.
  const bool cooledDown = (t - s.lastEdgeAt) * 1000.0 >= edgeCooldownMilliseconds;
  if (s.isDown) {
    s.capturedSamples.insert(s.capturedSamples.end(), samples.begin(), samples.end());
    rollPreRoll(samples);
    // A single buffer at or above the close threshold restarts the count, so the quiet has to be
    // unbroken.
    s.belowMilliseconds = rms < s.closeThreshold ? s.belowMilliseconds + d : 0;
    if (s.belowMilliseconds >= releaseMilliseconds && cooledDown) {
      s.isDown = false;
      s.aboveMilliseconds = 0;
      s.lastEdgeAt = t;
      HandleTriggerEvent event = HandleTriggerEvent::up(s.capturedSamples);
      s.capturedSamples.clear();
      return event;
    }
    return std::nullopt;
  }

  s.aboveMilliseconds = rms > s.openThreshold ? s.aboveMilliseconds + d : 0;
  if (s.aboveMilliseconds >= attackMilliseconds && cooledDown) {
    s.isDown = true;
    s.belowMilliseconds = 0;
    s.lastEdgeAt = t;
    // The pre-roll does not hold the current buffer yet; rolling it in first would capture that
    // buffer twice.
    s.capturedSamples.assign(s.preRollSamples.begin(), s.preRollSamples.end());
    s.capturedSamples.insert(s.capturedSamples.end(), samples.begin(), samples.end());
    rollPreRoll(samples);
    return HandleTriggerEvent::down();
  }
  rollPreRoll(samples);
  return std::nullopt;
}

}  // namespace murmelo
