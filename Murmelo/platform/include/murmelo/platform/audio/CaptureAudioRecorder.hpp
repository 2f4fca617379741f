// The microphone recorder over a capture backend: resolves the input from
// the user's defaults at every start, captures it in 4096-frame blocks and
// hands over 16 kHz mono samples at stop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "murmelo/platform/audio/CaptureBackend.hpp"
#include "murmelo/platform/audio/Resampler.hpp"
#include "murmelo/seams/AudioRecorder.hpp"
#include "murmelo/seams/Clock.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo::platform {

// start, stop and resolveInputDevice run on the main thread; blocks arrive
// on the backend's audio thread. The sample buffer, the peak and the level
// log time each have their own lock (taken in that order when nested).
// stop waits for a block in progress: no sample is appended after it.
class CaptureAudioRecorder final : public AudioRecorder {
 public:
  static constexpr std::size_t kBlockFrames = 4096;

  CaptureAudioRecorder(std::shared_ptr<CaptureBackend> backend, UserDefaults& defaults,
                       const Clock& clock = SystemClock::shared());
  ~CaptureAudioRecorder() override;

  std::vector<AudioInputDevice> availableInputDevices() override;
  void start() override;
  std::vector<float> stop() override;

  // The device a start would record from; none for the default input.
  // Throws AudioRecorderError::inputDeviceNotFound, or handleInputNotFound
  // with the handle setting on.
  std::optional<AudioInputDevice> resolveInputDevice();
  bool isRecording() const { return isRecording_; }
  // The format of the running (or last) stream.
  std::optional<CaptureFormat> hardwareFormat() const;

 private:
  void processBlock(std::span<const float> interleaved);

  std::shared_ptr<CaptureBackend> backend_;
  UserDefaults& defaults_;
  const Clock& clock_;
  std::unique_ptr<CaptureStream> stream_;  // main thread
  std::unique_ptr<Resampler> resampler_;   // the audio thread while running; stop after
  std::vector<float> converted_;           // the audio thread's scratch
  bool isRecording_ = false;

  std::mutex lock_;
  std::vector<float> samples_;
  std::mutex peakLock_;
  float peak_ = 0;
  std::mutex levelLogLock_;
  double lastLevelLogAt_ = 0;
};

}  // namespace murmelo::platform
