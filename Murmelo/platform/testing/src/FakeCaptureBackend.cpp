/*
 * Stands in for a sound server: it hands out streams over a scripted list of sources, and the test
 * plays the audio thread by feeding the stream opened last. The owner gets a handle while the
 * backend keeps a reference to the same stream, so both sides can reach it. Fed frames pass
 * through the block assembler to the owner's handler until the stream is stopped or fails. Each
 * stream has its own lock, held while its handlers run; the backend's lock guards the last stream
 * and the watches, and is not held while either kind of handler is called.
 */
#include "murmelo/platform/testing/FakeCaptureBackend.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "murmelo/audio/AudioRecorderError.hpp"

namespace murmelo::platform::testing {

namespace {

// What the owner of a stream holds: letting it go stops the stream.
class StreamHandle final : public CaptureStream {
 public:
  explicit StreamHandle(std::shared_ptr<FakeCaptureStream> stream) : stream_(std::move(stream)) {}
  // The backend may still hold the stream, so its destructor cannot be relied on here; stopping it
  // explicitly keeps the handlers from being called once the owner has let go.
  ~StreamHandle() override { stream_->stop(false); }
  CaptureFormat format() const override { return stream_->format(); }
  void start() override { stream_->start(); }
  void stop(bool deliverRemainder) override { stream_->stop(deliverRemainder); }
  bool isRunning() const override { return stream_->isRunning(); }

 private:
  std::shared_ptr<FakeCaptureStream> stream_;
};

}  // namespace

// The start failure is copied now, so changing the backend's field later affects only streams
// opened after that.
FakeCaptureStream::FakeCaptureStream(const FakeCaptureBackend& backend, std::string uid, CaptureFormat format,
                                     std::size_t blockFrames, BlockHandler handler, EndHandler onEnd)
    : startFailure_(backend.startFailure),
      uid_(std::move(uid)),
      format_(format),
      assembler_(blockFrames, format.channels),
      handler_(std::move(handler)),
      onEnd_(std::move(onEnd)) {}

FakeCaptureStream::~FakeCaptureStream() { stop(false); }

void FakeCaptureStream::start() {
  if (startFailure_) throw CaptureError(*startFailure_);
  running_ = true;
}

// Taking the lock waits for a feed or a failure in progress. A handler must therefore not stop its
// own stream on the thread that called it: the mutex is not recursive.
void FakeCaptureStream::stop(bool deliverRemainder) {
  std::lock_guard lock(mutex_);
  // An empty handler marks a stream already stopped, so a second stop, such as the destructor's
  // after the handle's, does nothing.
  if (!handler_) return;
  const bool wasRunning = running_.exchange(false);
  // With blocks of 4 frames and 10 fed, the last 2 are delivered here as a short block. A stream
  // that was never started or has failed delivers none.
  if (deliverRemainder && wasRunning && !assembler_.remainder().empty()) {
    handler_(assembler_.remainder(), assembler_.remainder().size() / format_.channels);
  }
  assembler_.clear();
  handler_ = nullptr;
  onEnd_ = nullptr;
}

void FakeCaptureStream::fail(CaptureEnd end) {
  // Told under the lock, as the sound server's loop tells it: stop waits.
  std::lock_guard lock(mutex_);
  if (!running_.exchange(false)) return;
  // The handler is moved out before the call, so the end is told once at most.
  if (auto onEnd = std::exchange(onEnd_, nullptr)) onEnd(end);
}

void FakeCaptureStream::feed(std::span<const float> interleaved) {
  std::lock_guard lock(mutex_);
  if (!running_ || !handler_) return;
  assembler_.push(interleaved, [&](std::span<const float> block) { handler_(block, block.size() / format_.channels); });
}

std::vector<FakeCaptureBackend::Source> FakeCaptureBackend::desktopSources() {
  return {
      {{0, "usb_audio_device", "USB Audio Device", 2}, 48000},
      {{1, "test_microphone", "Test Microphone", 1}, 44100},
  };
}

std::vector<AudioInputDevice> FakeCaptureBackend::listInputDevices() {
  if (!serverReachable) throw AudioRecorderError::inputUnitUnavailable();
  if (serverSilent) throw AudioRecorderError::soundServerNotAnswering();
  std::vector<AudioInputDevice> devices;
  for (const Source& source : sources) devices.push_back(source.device);
  return devices;
}

std::unique_ptr<CaptureStream> FakeCaptureBackend::open(const std::optional<AudioInputDevice>& device,
                                                        std::size_t blockFrames, BlockHandler handler,
                                                        EndHandler onEnd) {
  // Runs without the backend's lock, so a test can hold an open here and still use stream() or
  // watching().
  if (beforeOpen) beforeOpen();
  // Noted before the checks below, so opens that fail are listed too.
  openedUIDs.push_back(device ? std::optional<std::string>(device->uid) : std::nullopt);
  if (!serverReachable) throw AudioRecorderError::inputUnitUnavailable();
  if (serverSilent) throw AudioRecorderError::soundServerNotAnswering();
  const Source* chosen = nullptr;
  if (device) {
    for (const Source& source : sources) {
      if (source.device.uid == device->uid) chosen = &source;
    }
    if (!chosen) throw AudioRecorderError::inputDeviceSelectionFailed(device->name, 5);
    if (refusal) throw AudioRecorderError::inputDeviceSelectionFailed(device->name, *refusal);
  } else {
    // The index is not adjusted when a source is unplugged. With two sources and an index of 0,
    // losing the first makes the second the default; with an index of 1, losing either leads to
    // this error.
    if (defaultSource >= sources.size()) throw CaptureError("No such entity");
    chosen = &sources[defaultSource];
  }
  const CaptureFormat format{chosen->sampleRate, static_cast<std::uint32_t>(chosen->device.inputChannels)};
  auto stream = std::make_shared<FakeCaptureStream>(*this, chosen->device.uid, format, blockFrames, std::move(handler),
                                                    std::move(onEnd));
  std::lock_guard lock(mutex_);
  stream_ = stream;
  return std::make_unique<StreamHandle>(std::move(stream));
}

Subscription FakeCaptureBackend::watchSources(SourceHandler onSource) {
  std::lock_guard lock(mutex_);
  watches_.push_back(std::move(onSource));
  // The slot number stays valid because finished watches are emptied, not erased. The subscription
  // points back at the backend, which must outlive it.
  return Subscription([this, slot = watches_.size() - 1] {
    std::lock_guard lock(mutex_);
    watches_[slot] = nullptr;
  });
}

void FakeCaptureBackend::unplug(const std::string& uid) {
  std::erase_if(sources, [&](const Source& source) { return source.device.uid == uid; });
  // The source leaves the list before the stream is told, so an end handler that lists the inputs
  // no longer finds it.
  std::shared_ptr<FakeCaptureStream> last = stream();
  if (last && last->uid() == uid) last->fail({CaptureEnd::Kind::sourceGone, 0});
}

void FakeCaptureBackend::plug(Source source) {
  sources.push_back(source);
  std::vector<SourceHandler> watches;
  {
    std::lock_guard lock(mutex_);
    // The handlers are called on a copy, outside the lock, so one of them may end its own
    // subscription or add a watch without a deadlock.
    watches = watches_;
  }
  for (const SourceHandler& watch : watches) {
    if (watch) watch(source.device);
  }
}

int FakeCaptureBackend::watching() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(watches_.begin(), watches_.end(), [](const auto& w) { return w != nullptr; }));
}

std::shared_ptr<FakeCaptureStream> FakeCaptureBackend::stream() {
  std::lock_guard lock(mutex_);
  return stream_;
}

std::vector<float> sineFrames(double sampleRate, std::uint32_t channels, double seconds, double frequency,
                              float amplitude) {
  // Rounded, not cut off, so a product a hair below a whole number loses no frame: 0.5 s at 44100
  // gives 22050 frames, and twice as many samples in stereo.
  const auto frames = static_cast<std::size_t>(std::llround(sampleRate * seconds));
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = value;
  }
  return out;
}

std::vector<float> silenceFrames(double sampleRate, std::uint32_t channels, double seconds) {
  return std::vector<float>(static_cast<std::size_t>(std::llround(sampleRate * seconds)) * channels, 0.0f);
}

}  // namespace murmelo::platform::testing
