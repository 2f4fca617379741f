// The microphone recorder: captures the resolved input as 16 kHz mono float
// samples between start and stop, and lists the input devices.
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "murmelo/audio/AudioInputDevice.hpp"
#include "murmelo/audio/AudioRecorderError.hpp"

namespace murmelo {

// start, stop and requestInputDevices run on the main thread;
// availableInputDevices on any thread.
class AudioRecorder {
 public:
  // Called once per start: with the failure (AudioRecorderError, or the
  // audio system's own error), or with none once capturing.
  using StartHandler = std::function<void(std::exception_ptr failure)>;

  virtual ~AudioRecorder() = default;
  using ListHandler = std::function<void(std::vector<AudioInputDevice>)>;

  // Every device with at least one input channel, in the system's order;
  // empty when the list cannot be read. Waits for the sound system.
  virtual std::vector<AudioInputDevice> availableInputDevices() = 0;
  // The same list without holding the caller: `listed` gets it on the main
  // queue. This one lists at once, before returning; a recorder whose sound
  // system may keep it waiting lists on a thread of its own.
  virtual void requestInputDevices(ListHandler listed) { listed(availableInputDevices()); }
  // Resolves the input from the user's defaults (read now) and starts
  // capturing, without holding the caller while the sound system answers:
  // `started` is called on the main queue once it has (a recorder that
  // needs no wait may call it before start returns).
  virtual void start(StartHandler started) = 0;
  // The samples captured since start (empty without one); capture ends. A
  // start still under way is called off: its handler is never called.
  virtual std::vector<float> stop() = 0;
};

}  // namespace murmelo
