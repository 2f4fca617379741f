// The push-to-talk handle's edge detector: learns the quiet level of the
// adapter's input, turns sustained loud and quiet stretches into handle-down
// and handle-up events, and captures the audio of a squeeze with half a
// second of pre-roll.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "murmelo/seams/HandleTriggerMonitor.hpp"

namespace murmelo {

// The detector's state; the reset state has every flag false, every number 0
// and every array empty.
struct MonitorState {
  bool isDown = false;
  bool calibrated = false;
  double calibrationStartedAt = 0;  // uptime, seconds
  std::vector<float> calibrationLevels;
  float floor = 0;
  float openThreshold = 0;
  float closeThreshold = 0;
  double aboveMilliseconds = 0;
  double belowMilliseconds = 0;
  double lastEdgeAt = 0;  // uptime, seconds
  double lastLogAt = 0;   // uptime, seconds
  float lastPeak = 0;
  std::vector<float> preRollSamples;  // the newest converted samples, at most preRollSampleCount
  std::vector<float> capturedSamples;
};

// Not thread safe: the monitor runs it under its state lock.
class HandleEdgeDetector {
 public:
  static constexpr double calibrationSeconds = 1.0;
  static constexpr double attackMilliseconds = 60.0;
  static constexpr double releaseMilliseconds = 600.0;
  static constexpr double edgeCooldownMilliseconds = 250.0;
  static constexpr double targetSampleRate = 16000.0;
  static constexpr std::int64_t preRollSampleCount = 8000;
  static constexpr int bufferFrames = 2048;

  struct Level {
    float rms = 0;
    float peak = 0;
  };
  // Over one channel's frames, in 32-bit float arithmetic: the RMS level and
  // the largest absolute value.
  static Level measure(std::span<const float> samples);
  // The duration of one 2048-frame buffer at `sampleRate`, in milliseconds.
  static double nominalBufferMilliseconds(double sampleRate);

  const MonitorState& state() const { return state_; }
  // The reset state, calibrating from `startUptime` on.
  void reset(double startUptime = 0);

  // One buffer: `samples` converted to 16 kHz mono, the level of the
  // hardware buffer, its uptime and nominal duration. Writes the
  // calibration and level log lines (category "handle.trigger").
  std::optional<HandleTriggerEvent> detectEdges(std::span<const float> samples, float peak, float rms, double uptime,
                                                double bufferMilliseconds);

 private:
  void rollPreRoll(std::span<const float> samples);
  MonitorState state_;
};

}  // namespace murmelo
