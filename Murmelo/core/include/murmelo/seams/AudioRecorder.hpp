// The microphone recorder: captures the resolved input as 16 kHz mono float
// samples between start and stop, and lists the input devices.
#pragma once

#include <vector>

#include "murmelo/audio/AudioInputDevice.hpp"
#include "murmelo/audio/AudioRecorderError.hpp"

namespace murmelo {

// start and stop run on the main thread; availableInputDevices on any thread.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Every device with at least one input channel, in the system's order;
  // empty when the list cannot be read.
  virtual std::vector<AudioInputDevice> availableInputDevices() = 0;
  // Resolves the input from the user's defaults (read now) and starts
  // capturing. Throws AudioRecorderError, or the audio system's own error.
  virtual void start() = 0;
  // The samples captured since start (empty without one); capture ends.
  virtual std::vector<float> stop() = 0;
};

}  // namespace murmelo
