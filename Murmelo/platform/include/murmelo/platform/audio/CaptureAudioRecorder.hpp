// The microphone recorder over a capture backend: resolves the input from
// the user's defaults at every start, captures it in 4096-frame blocks and
// hands over 16 kHz mono samples at stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/platform/audio/CaptureBackend.hpp"
#include "murmelo/platform/audio/Resampler.hpp"
#include "murmelo/seams/AudioRecorder.hpp"
#include "murmelo/seams/Clock.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo::platform {

// start and stop run on the main thread; the opening of a start runs on the
// recorder's own thread (it waits for the sound server, at most the
// backend's bound), and blocks arrive on the backend's audio thread. The
// sample buffer, the peak and the level log time each have their own lock
// (taken in that order when nested). stop waits for a block in progress, and
// for the audio captured before it that is still on its way (a bounded wait
// of the backend's): no sample is appended after it.
class CaptureAudioRecorder final : public AudioRecorder {
 public:
  static constexpr std::size_t kBlockFrames = 4096;

  // `queue`: where start's handler is called (the main queue).
  CaptureAudioRecorder(std::shared_ptr<CaptureBackend> backend, UserDefaults& defaults, MainQueue& queue,
                       const Clock& clock = SystemClock::shared());
  ~CaptureAudioRecorder() override;

  std::vector<AudioInputDevice> availableInputDevices() override;
  // Lists on the recorder's own thread.
  void requestInputDevices(ListHandler listed) override;
  // Opens the input on the recorder's thread; the handler gets the outcome
  // on the main queue.
  void start(StartHandler started) override;
  // The same on the calling thread, waiting for the sound system; throws
  // what start would report. For the developer tools and the tests.
  void startAndWait();
  std::vector<float> stop() override;

  // The device a start would record from; none for the default input.
  // Throws AudioRecorderError::inputDeviceNotFound, or handleInputNotFound
  // with the handle setting on, or what the backend throws when the sound
  // server cannot be asked.
  std::optional<AudioInputDevice> resolveInputDevice();
  bool isRecording() const { return isRecording_; }
  // The format of the running (or last) stream.
  std::optional<CaptureFormat> hardwareFormat() const;

 private:
  struct Opened {
    std::unique_ptr<CaptureStream> stream;
    std::shared_ptr<Resampler> resampler;
  };
  // Resolves, opens and starts a stream whose blocks count for `attempt`.
  Opened open(std::uint64_t attempt);
  void install(Opened opened);
  void processBlock(std::span<const float> interleaved, Resampler& resampler, std::uint64_t attempt);

  std::shared_ptr<CaptureBackend> backend_;
  UserDefaults& defaults_;
  MainQueue& queue_;
  const Clock& clock_;
  std::unique_ptr<CaptureStream> stream_;  // main thread
  std::shared_ptr<Resampler> resampler_;   // the installed stream's
  std::vector<float> converted_;           // the audio thread's scratch
  bool isRecording_ = false;
  bool starting_ = false;  // main thread: a start's outcome is awaited
  // Each start's number; a start called off, or a stream of an earlier
  // start, no longer counts.
  std::atomic<std::uint64_t> attempt_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::mutex lock_;
  std::vector<float> samples_;
  std::mutex peakLock_;
  float peak_ = 0;
  std::mutex levelLogLock_;
  double lastLevelLogAt_ = 0;

  // Last: it goes first, finishing a start under way while the rest lives.
  SerialQueue opener_{"audio-open"};
};

}  // namespace murmelo::platform
