// The push-to-talk handle's monitor over a capture backend: listens to the
// adapter's input in 2048-frame blocks, runs each block's level and its
// 16 kHz samples through the edge detector, and sends the events.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murmelo/handle/HandleEdgeDetector.hpp"
#include "murmelo/platform/audio/CaptureBackend.hpp"
#include "murmelo/platform/audio/Resampler.hpp"
#include "murmelo/seams/Clock.hpp"
#include "murmelo/seams/HandleTriggerMonitor.hpp"

namespace murmelo::platform {

// start and stop run on the main thread; blocks, and so events, arrive on
// the backend's audio thread, as do the stream's end and the inputs that
// come. The detector and the handlers live under the state lock; a handler
// is copied under it and called outside it. stop waits for a block in
// progress, so no event or end follows it. The handlers must not call stop.
class CaptureHandleTriggerMonitor final : public HandleTriggerMonitor {
 public:
  static constexpr std::size_t kBlockFrames = HandleEdgeDetector::bufferFrames;

  explicit CaptureHandleTriggerMonitor(std::shared_ptr<CaptureBackend> backend,
                                       const Clock& clock = SystemClock::shared());
  ~CaptureHandleTriggerMonitor() override;

  void start(const std::string& inputName, EventHandler onEvent, EndHandler onEnded) override;
  void stop() override;
  // False once the stream ended by itself (its source or the server went away).
  bool isRunning() const override;
  Subscription watchForInput(const std::string& inputName, std::function<void()> onAppeared) override;

  std::optional<CaptureFormat> hardwareFormat() const;

 private:
  void processBlock(std::span<const float> interleaved, std::size_t frames);
  void streamEnded(CaptureEnd end);

  std::shared_ptr<CaptureBackend> backend_;
  const Clock& clock_;
  std::unique_ptr<CaptureStream> stream_;  // main thread
  std::unique_ptr<Resampler> resampler_;   // the audio thread while running
  std::uint32_t channels_ = 1;             // fixed while running
  double blockMilliseconds_ = 0;           // fixed while running
  std::vector<float> firstChannel_;        // the audio thread's scratch
  std::vector<float> converted_;           // the audio thread's scratch

  mutable std::mutex stateLock_;
  HandleEdgeDetector detector_;
  EventHandler onEvent_;
  EndHandler onEnded_;
  std::string inputName_;
};

}  // namespace murmelo::platform
