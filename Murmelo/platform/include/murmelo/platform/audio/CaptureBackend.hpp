// Where the recorder and the handle monitor get their audio: a capture
// backend lists the inputs and opens streams that deliver exact blocks of
// interleaved float32 frames in the source's own rate and channel count.
// PulseCaptureBackend talks to the sound server; the tests play scripted
// blocks through FakeCaptureBackend (murmelo_platform_testing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "murmelo/audio/AudioInputDevice.hpp"
#include "murmelo/foundation/Subscription.hpp"

namespace murmelo::platform {

// The hardware format of a stream: the source's rate and channels, float32.
struct CaptureFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool operator==(const CaptureFormat&) const = default;
};

// A failure the sound system describes in its own words (a stream that does
// not start, say); what() is its text.
class CaptureError : public std::runtime_error {
 public:
  explicit CaptureError(const std::string& text) : std::runtime_error(text) {}
};

// One block: `frames` interleaved frames of the stream's format.
using BlockHandler = std::function<void(std::span<const float> interleaved, std::size_t frames)>;

// Why a running stream ended by itself.
struct CaptureEnd {
  enum class Kind {
    sourceGone,  // its source went away (an adapter unplugged)
    serverGone,  // the connection to the sound server broke
    failed,      // the server ended it, its source still there; `code` says why
  };
  Kind kind = Kind::failed;
  std::int32_t code = 0;  // the sound system's error code
};
// Called at most once per stream, on the backend's audio thread, and never
// once stop has begun. Like a block handler it must not call into the
// backend or stop its own stream.
using EndHandler = std::function<void(CaptureEnd)>;
// One input source that came: plugged in, or there when the connection to
// the sound server was made (again). On the backend's audio thread, with
// the same restrictions.
using SourceHandler = std::function<void(const AudioInputDevice&)>;

// Blocks arrive on the backend's audio thread, one at a time. The handler
// must not stop its own stream. start and stop run on one controlling thread
// (the main thread); isRunning on any.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual CaptureFormat format() const = 0;
  // Starts delivering blocks. Throws CaptureError.
  virtual void start() = 0;
  // Ends delivery. Waits for a block in progress; with `deliverRemainder`,
  // the audio captured before the call that is still on its way comes
  // first (in blocks, on the audio thread, for a bounded time), then the
  // frames short of a whole block are handed to the handler on the caller's
  // thread. Once it returns the handler is never called again.
  virtual void stop(bool deliverRemainder) = 0;
  // True between a successful start and stop, unless the stream ended by
  // itself (its source or the server went away).
  virtual bool isRunning() const = 0;
};

// Thread safe.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Every input source, monitors of outputs excepted, in the server's order;
  // empty when the list cannot be read.
  std::vector<AudioInputDevice> inputDevices() {
    try {
      return listInputDevices();
    } catch (...) {
      return {};
    }
  }
  // The same, for a start that must say why there is no list: throws
  // AudioRecorderError inputUnitUnavailable when the server cannot be
  // reached, soundServerNotAnswering when it does not answer in time.
  virtual std::vector<AudioInputDevice> listInputDevices() = 0;
  // A stream on `device` (none: the default input), not started yet, cut
  // into blocks of `blockFrames`; `onEnd` (optional) hears of its end once
  // started. Throws AudioRecorderError: inputUnitUnavailable when the server
  // cannot be reached, soundServerNotAnswering when it does not answer in
  // time, inputDeviceSelectionFailed (with the sound system's code) when the
  // device refuses the stream; or CaptureError for a default input that
  // cannot be opened.
  virtual std::unique_ptr<CaptureStream> open(const std::optional<AudioInputDevice>& device, std::size_t blockFrames,
                                              BlockHandler handler, EndHandler onEnd) = 0;
  // Tells `onSource` of every input source (monitors of outputs excepted)
  // that comes, until the subscription ends: those added while it lasts,
  // and those there whenever the connection to the server is made, first or
  // again after the server came back. End the subscription on a thread of
  // the caller's, never in a handler.
  virtual Subscription watchSources(SourceHandler onSource) = 0;
};

}  // namespace murmelo::platform
