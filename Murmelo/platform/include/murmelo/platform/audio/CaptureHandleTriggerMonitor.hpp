// The push-to-talk handle's monitor over a capture backend: listens to the
// adapter's input in 2048-frame blocks, runs each block's level and its
// 16 kHz samples through the edge detector, and sends the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/handle/HandleEdgeDetector.hpp"
#include "murmelo/platform/audio/CaptureBackend.hpp"
#include "murmelo/platform/audio/Resampler.hpp"
#include "murmelo/seams/Clock.hpp"
#include "murmelo/seams/HandleTriggerMonitor.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

// start and stop run on the main thread; the opening of a start runs on the
// monitor's own thread (it waits for the sound server, at most the
// backend's bound); blocks, and so events, arrive on the backend's audio
// thread, as do the stream's end and the inputs that come. The detector
// and the handlers live under the state lock; a handler is copied under it
// and called outside it. stop waits for a block in progress, so no event or
// end follows it. The handlers must not call stop.
class CaptureHandleTriggerMonitor final : public HandleTriggerMonitor {
 public:
  static constexpr std::size_t kBlockFrames = HandleEdgeDetector::bufferFrames;

  // `queue`: where start's handler is called (the main queue).
  CaptureHandleTriggerMonitor(std::shared_ptr<CaptureBackend> backend, MainQueue& queue,
                              const Clock& clock = SystemClock::shared());
  ~CaptureHandleTriggerMonitor() override;

  void start(const std::string& inputName, EventHandler onEvent, EndHandler onEnded, StartHandler started) override;
  // The same on the calling thread, waiting for the sound system; throws
  // what start would report. For the developer tools and the tests.
  void startAndWait(const std::string& inputName, EventHandler onEvent, EndHandler onEnded);
  void stop() override;
  // False once the stream ended by itself (its source or the server went away).
  bool isRunning() const override;
  Subscription watchForInput(const std::string& inputName, std::function<void()> onAppeared) override;

  std::optional<CaptureFormat> hardwareFormat() const;

 private:
  // What one stream's blocks need on the audio thread, fixed while it runs.
  struct Conversion;
  // Finds the input, opens and starts a stream whose blocks and end count
  // for `attempt`, with the handlers in place.
  std::unique_ptr<CaptureStream> open(const std::string& inputName, EventHandler onEvent, EndHandler onEnded,
                                      std::uint64_t attempt);
  void processBlock(std::span<const float> interleaved, std::size_t frames, Conversion& conversion,
                    std::uint64_t attempt);
  void streamEnded(CaptureEnd end, std::uint64_t attempt);

  std::shared_ptr<CaptureBackend> backend_;
  MainQueue& queue_;
  const Clock& clock_;
  std::unique_ptr<CaptureStream> stream_;  // main thread
  bool starting_ = false;                  // main thread: a start's outcome is awaited
  // Each start's number; a start called off, or a stream of an earlier
  // start, no longer counts.
  std::atomic<std::uint64_t> attempt_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  mutable std::mutex stateLock_;
  HandleEdgeDetector detector_;
  EventHandler onEvent_;
  EndHandler onEnded_;
  std::string inputName_;

  // Last: it goes first, finishing a start under way while the rest lives.
  SerialQueue opener_{"handle-open"};
};

}  // namespace murmelo::platform
