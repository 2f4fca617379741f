// The push-to-talk handle: a monitor of one audio input that turns level
// edges into handle-down and handle-up events (see
// murmelo/handle/HandleEdgeDetector.hpp) and captures the audio of a squeeze.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "murmelo/audio/AudioRecorderError.hpp"
#include "murmelo/foundation/Subscription.hpp"

namespace murmelo {

struct HandleTriggerEvent {
  enum class Kind { handleDown, handleUp };
  Kind kind = Kind::handleDown;
  std::vector<float> samples;  // handleUp: the squeeze's audio, 16 kHz mono

  static HandleTriggerEvent down() { return {Kind::handleDown, {}}; }
  static HandleTriggerEvent up(std::vector<float> samples) { return {Kind::handleUp, std::move(samples)}; }
  bool operator==(const HandleTriggerEvent&) const = default;
};

// start, stop and watchForInput run on the main thread; events, ends and
// inputs that come arrive on the monitor's audio thread.
class HandleTriggerMonitor {
 public:
  using EventHandler = std::function<void(HandleTriggerEvent)>;
  // Why the input's stream ended by itself: the error a start would report
  // now (the input gone, the sound server gone, the stream refused).
  using EndHandler = std::function<void(AudioRecorderError)>;
  // Called once per start: with the failure (AudioRecorderError, or the
  // audio system's own error), or with none once running.
  using StartHandler = std::function<void(std::exception_ptr failure)>;
  virtual ~HandleTriggerMonitor() = default;
  // Starts on the first input whose name contains `inputName` (ignoring
  // case), without holding the caller while the sound system answers:
  // `started` is called on the main queue once it has (a monitor that needs
  // no wait may call it before start returns). While running it only says
  // so (the handlers are kept). Once started, `onEnded` hears (once) of an
  // end that stop did not make; the monitor is then no longer running, and
  // stays so until stopped and started.
  virtual void start(const std::string& inputName, EventHandler onEvent, EndHandler onEnded, StartHandler started) = 0;
  // Stops and forgets the handlers; a squeeze in progress is dropped, and a
  // start still under way is called off (its handler is never called).
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Calls `onAppeared` whenever an input whose name contains `inputName`
  // comes (plugged in, or there when the sound server comes back), until
  // the subscription ends (on the main thread).
  virtual Subscription watchForInput(const std::string& inputName, std::function<void()> onAppeared) = 0;
};

}  // namespace murmelo
