// A capture backend that plays scripted audio: the test lists the sources
// (with their rates and channels), then feeds frames into the stream opened
// last, which cuts them into exact blocks as the sound server's would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  FakeCaptureStream(const FakeCaptureBackend& backend, std::string uid, CaptureFormat format, std::size_t blockFrames,
                    BlockHandler handler, EndHandler onEnd);
  ~FakeCaptureStream() override;

  CaptureFormat format() const override { return format_; }
  void start() override;
  void stop(bool deliverRemainder) override;
  bool isRunning() const override { return running_; }

  // Delivers interleaved frames, block by block; nothing unless running.
  void feed(std::span<const float> interleaved);
  // The stream ends by itself (by default as when its source is
  // unplugged), telling its end handler once, if it was running.
  void fail(CaptureEnd end = {CaptureEnd::Kind::sourceGone, 0});
  std::size_t blockFrames() const { return assembler_.blockFrames(); }
  // The UID of the source it was opened on (the default one's, for the default input).
  const std::string& uid() const { return uid_; }

 private:
  std::optional<std::string> startFailure_;
  std::string uid_;
  CaptureFormat format_;
  std::mutex mutex_;
  BlockAssembler assembler_;
  BlockHandler handler_;
  EndHandler onEnd_;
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

  std::vector<AudioInputDevice> listInputDevices() override;
  std::unique_ptr<CaptureStream> open(const std::optional<AudioInputDevice>& device, std::size_t blockFrames,
                                      BlockHandler handler, EndHandler onEnd) override;
  Subscription watchSources(SourceHandler onSource) override;

  // The stream opened last.
  std::shared_ptr<FakeCaptureStream> stream();
  // A source goes away: out of the list, and the stream opened last on it
  // ends as sourceGone.
  void unplug(const std::string& uid);
  // A source comes: into the list, and every watch hears of it.
  void plug(Source source);
  // How many watches are open.
  int watching();

  std::vector<Source> sources;
  std::size_t defaultSource = 0;                       // the default input's index in `sources`
  bool serverReachable = true;                         // false: open throws inputUnitUnavailable, no devices
  bool serverSilent = false;                           // true: open and the list throw soundServerNotAnswering
  std::optional<std::int32_t> refusal;                 // a device's stream is refused with this code
  std::optional<std::string> startFailure;             // start throws CaptureError with this text
  std::vector<std::optional<std::string>> openedUIDs;  // what each open asked for (none: default)
  std::function<void()> beforeOpen;                    // runs first in each open (a test holds it there)

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeCaptureStream> stream_;
  std::vector<SourceHandler> watches_;  // a finished watch leaves an empty slot
};

// Test signals, interleaved: a sine of `amplitude` on every channel.
std::vector<float> sineFrames(double sampleRate, std::uint32_t channels, double seconds, double frequency,
                              float amplitude);
std::vector<float> silenceFrames(double sampleRate, std::uint32_t channels, double seconds);

}  // namespace murmelo::platform::testing
