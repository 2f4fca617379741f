// A capture backend that plays scripted audio: the test lists the sources
// (with their rates and channels), then feeds frames into the stream opened
// last, which cuts them into exact blocks as the sound server's would.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murmelo/platform/audio/BlockAssembler.hpp"
#include "murmelo/platform/audio/CaptureBackend.hpp"

namespace murmelo::platform::testing {

class FakeCaptureBackend;

// feed may be called from any thread (it acts as the audio thread); stop
// waits for a feed in progress, as the real stream does. The backend keeps
// the stream opened last alive after its owner let it go, so an audio
// thread of the test may go on feeding it (to no effect).
class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(const FakeCaptureBackend& backend, CaptureFormat format, std::size_t blockFrames,
                    BlockHandler handler);
  ~FakeCaptureStream() override;

  CaptureFormat format() const override { return format_; }
  void start() override;
  void stop(bool deliverRemainder) override;
  bool isRunning() const override { return running_; }

  // Delivers interleaved frames, block by block; nothing unless running.
  void feed(std::span<const float> interleaved);
  // The stream fails as when its source is unplugged.
  void fail() { running_ = false; }
  std::size_t blockFrames() const { return assembler_.blockFrames(); }

 private:
  std::optional<std::string> startFailure_;
  CaptureFormat format_;
  std::mutex mutex_;
  BlockAssembler assembler_;
  BlockHandler handler_;
  std::atomic<bool> running_{false};
};

// Thread safe for feeding; set up the fields before use.
class FakeCaptureBackend final : public CaptureBackend {
 public:
  struct Source {
    AudioInputDevice device;
    double sampleRate = 48000;
  };

  // The two sources of the test desktop, at 48 kHz stereo and 44.1 kHz mono.
  static std::vector<Source> desktopSources();

  std::vector<AudioInputDevice> inputDevices() override;
  std::unique_ptr<CaptureStream> open(const std::optional<AudioInputDevice>& device, std::size_t blockFrames,
                                      BlockHandler handler) override;

  // The stream opened last.
  std::shared_ptr<FakeCaptureStream> stream();

  std::vector<Source> sources;
  std::size_t defaultSource = 0;                       // the default input's index in `sources`
  bool serverReachable = true;                         // false: open throws inputUnitUnavailable, no devices
  std::optional<std::int32_t> refusal;                 // a device's stream is refused with this code
  std::optional<std::string> startFailure;             // start throws CaptureError with this text
  std::vector<std::optional<std::string>> openedUIDs;  // what each open asked for (none: default)

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeCaptureStream> stream_;
};

// Test signals, interleaved: a sine of `amplitude` on every channel.
std::vector<float> sineFrames(double sampleRate, std::uint32_t channels, double seconds, double frequency,
                              float amplitude);
std::vector<float> silenceFrames(double sampleRate, std::uint32_t channels, double seconds);

}  // namespace murmelo::platform::testing
