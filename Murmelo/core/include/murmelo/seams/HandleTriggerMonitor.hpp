// The push-to-talk handle: a monitor of one audio input that turns level
// edges into handle-down and handle-up events (see
// murmelo/handle/HandleEdgeDetector.hpp) and captures the audio of a squeeze.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "murmelo/audio/AudioRecorderError.hpp"

namespace murmelo {

struct HandleTriggerEvent {
  enum class Kind { handleDown, handleUp };
  Kind kind = Kind::handleDown;
  std::vector<float> samples;  // handleUp: the squeeze's audio, 16 kHz mono

  static HandleTriggerEvent down() { return {Kind::handleDown, {}}; }
  static HandleTriggerEvent up(std::vector<float> samples) { return {Kind::handleUp, std::move(samples)}; }
  bool operator==(const HandleTriggerEvent&) const = default;
};

// start and stop run on the main thread; events arrive on the monitor's
// audio thread.
class HandleTriggerMonitor {
 public:
  using EventHandler = std::function<void(HandleTriggerEvent)>;
  virtual ~HandleTriggerMonitor() = default;
  // Starts on the first input whose name contains `inputName` (ignoring
  // case). Does nothing while running (the handler is kept). Throws
  // AudioRecorderError or the audio system's own error.
  virtual void start(const std::string& inputName, EventHandler onEvent) = 0;
  // Stops and forgets the handler; a squeeze in progress is dropped.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

}  // namespace murmelo
