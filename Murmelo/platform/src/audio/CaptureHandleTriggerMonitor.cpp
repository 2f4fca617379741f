/*
 * Listens to a named input and turns its audio into handle-down and handle-up events. A start
 * opens the stream, on the opener's thread or, with startAndWait, on the caller's; processBlock
 * then measures and resamples each block for the detector, and streamEnded reports an input that
 * goes away. Each start takes a new number from attempt_, and blocks or ends carrying an older
 * number are ignored. stateLock_ guards the handlers, the input name and the detector, which the
 * stream's callbacks share with start and stop.
 */
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"

#include <fmt/format.h>

#include <utility>

#include "murmelo/platform/audio/InputDevices.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "handle.trigger");
  return log;
}
}  // namespace

// One stream's conversion: the audio thread's alone while the stream runs.
struct CaptureHandleTriggerMonitor::Conversion {
  // Null until open() knows the stream's format.
  std::unique_ptr<Resampler> resampler;
  std::uint32_t channels = 1;
  double blockMilliseconds = 0;
  std::vector<float> firstChannel;  // scratch
  std::vector<float> converted;     // scratch
};

CaptureHandleTriggerMonitor::CaptureHandleTriggerMonitor(std::shared_ptr<CaptureBackend> backend, MainQueue& queue,
                                                         const Clock& clock)
    : backend_(std::move(backend)), queue_(queue), clock_(clock) {}

CaptureHandleTriggerMonitor::~CaptureHandleTriggerMonitor() {
  *alive_ = false;
  // A start under way stops its own stream once it sees this.
  ++attempt_;
  if (stream_) stream_->stop(false);
}

bool CaptureHandleTriggerMonitor::isRunning() const { return stream_ && stream_->isRunning(); }

std::optional<CaptureFormat> CaptureHandleTriggerMonitor::hardwareFormat() const {
  if (!stream_) return std::nullopt;
  return stream_->format();
}

// Throws when the device is missing or cannot be opened. The handlers and the detector are set
// before stream->start(), so the first block finds them ready.
std::unique_ptr<CaptureStream> CaptureHandleTriggerMonitor::open(const std::string& inputName, EventHandler onEvent,
                                                                 EndHandler onEnded, std::uint64_t attempt) {
  const auto devices = backend_->listInputDevices();
  const std::optional<AudioInputDevice> device = inputDeviceNamed(devices, inputName);
  if (!device) {
    logger().error(
        fmt::format("handle monitor device {} not found; available inputs: {}", inputName, joinedNames(devices)));
    throw AudioRecorderError::handleInputNotFound(inputName);
  }

  // Made (below) before the stream's first block.
  auto conversion = std::make_shared<Conversion>();
  std::unique_ptr<CaptureStream> stream;
  try {
    // The block handler shares ownership of the conversion, which therefore outlives this call.
    stream = backend_->open(
        device, kBlockFrames,
        [this, conversion, attempt](std::span<const float> block, std::size_t frames) {
          processBlock(block, frames, *conversion, attempt);
        },
        [this, attempt](CaptureEnd end) { streamEnded(end, attempt); });
  } catch (const AudioRecorderError& e) {
    // The selection error names what was sought, not the device's full name.
    if (e.kind() == AudioRecorderErrorKind::inputDeviceSelectionFailed) {
      throw AudioRecorderError::inputDeviceSelectionFailed(inputName, e.status());
    }
    throw;
  }

  const CaptureFormat format = stream->format();
  conversion->resampler = std::make_unique<Resampler>(format.sampleRate, format.channels);
  conversion->channels = format.channels;
  conversion->blockMilliseconds = HandleEdgeDetector::nominalBufferMilliseconds(format.sampleRate);
  {
    std::lock_guard lock(stateLock_);
    onEvent_ = std::move(onEvent);
    onEnded_ = std::move(onEnded);
    inputName_ = inputName;
    // The same clock times the blocks in processBlock.
    detector_.reset(clock_.uptime());
  }
  stream->start();
  logger().info(fmt::format("started handle monitor device id={} name={} sampleRate={:f} channels={}", device->id,
                            device->name, format.sampleRate, format.channels));
  return stream;
}

void CaptureHandleTriggerMonitor::start(const std::string& inputName, EventHandler onEvent, EndHandler onEnded,
                                        StartHandler started) {
  // Already running: the present stream keeps its handlers, the ones passed in are dropped, and
  // started is called within this call.
  if (isRunning()) {
    started(nullptr);
    return;
  }
  // A stream that failed (its source or the server went away) is replaced.
  if (stream_) stop();
  // Until the main queue installs the stream, this flag is how stop knows there is a start to call
  // off. A second start meanwhile also calls off the first, whose started is then never called.
  starting_ = true;
  const std::uint64_t attempt = ++attempt_;
  opener_.post([this, attempt, inputName, onEvent = std::move(onEvent), onEnded = std::move(onEnded),
                started = std::move(started), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (attempt != attempt_) return;  // called off before it began
    // Shared: the job that hands it to the main thread must be copyable.
    auto stream = std::make_shared<std::unique_ptr<CaptureStream>>();
    std::exception_ptr failure;
    try {
      *stream = open(inputName, std::move(onEvent), std::move(onEnded), attempt);
    } catch (...) {
      failure = std::current_exception();
    }
    // Called off meanwhile: the stream goes with the thread that started it.
    if (*stream && attempt != attempt_) {
      (*stream)->stop(false);
      return;
    }
    // The error moves along: the main thread holds its only reference and frees it.
    queue_.post([this, attempt, stream, failure = std::move(failure), started = std::move(started), alive] {
      const auto living = alive.lock();
      // Checked again because a stop, a newer start or the destructor may have come while this job
      // waited in the queue. alive is tested first: attempt_ belongs to the monitor and cannot be
      // read once that is gone.
      if (!living || !*living || attempt != attempt_) {
        if (*stream) (*stream)->stop(false);
        return;
      }
      starting_ = false;
      // After a failure this is null, so the monitor is not running when started gets the error.
      stream_ = std::move(*stream);
      started(failure);
    });
  });
}

// Blocks until the input is open; what open() throws goes straight to the caller. Raising attempt_
// also calls off a start still under way.
void CaptureHandleTriggerMonitor::startAndWait(const std::string& inputName, EventHandler onEvent, EndHandler onEnded) {
  if (isRunning()) return;
  if (stream_) stop();
  stream_ = open(inputName, std::move(onEvent), std::move(onEnded), ++attempt_);
}

void CaptureHandleTriggerMonitor::stop() {
  // A start under way has no stream in stream_ yet, so the new number is what makes its jobs stop
  // the stream themselves.
  if (std::exchange(starting_, false)) ++attempt_;  // called off
  if (!stream_) return;
  // Waits for the block in progress: no event is sent after this line.
  stream_->stop(false);
  stream_.reset();
  {
    // Taken only once the stream has stopped: a block in progress needs stateLock_ too, and
    // waiting for it with the lock held would deadlock.
    std::lock_guard lock(stateLock_);
    onEvent_ = nullptr;
    onEnded_ = nullptr;
    detector_.reset();
  }
  logger().info("stopped handle monitor");
}

// The Pulse backend also reports sources already present when its watch connects, so onAppeared
// can run at once, and again for the same input after the server comes back.
Subscription CaptureHandleTriggerMonitor::watchForInput(const std::string& inputName,
                                                        std::function<void()> onAppeared) {
  return backend_->watchSources([inputName, onAppeared = std::move(onAppeared)](const AudioInputDevice& device) {
    if (containsIgnoringCase(device.name, inputName)) onAppeared();
  });
}

void CaptureHandleTriggerMonitor::streamEnded(CaptureEnd end, std::uint64_t attempt) {
  if (attempt != attempt_) return;  // a stream of a start called off
  EndHandler handler;
  std::string inputName;
  {
    std::lock_guard lock(stateLock_);
    // Taking the handler out means an end is told once at most. It is called below, after the lock
    // is released.
    handler = std::exchange(onEnded_, nullptr);
    inputName = inputName_;
  }
  // The error a start would meet now.
  const AudioRecorderError why = [&] {
    switch (end.kind) {
      case CaptureEnd::Kind::sourceGone: return AudioRecorderError::handleInputNotFound(inputName);
      case CaptureEnd::Kind::serverGone: return AudioRecorderError::inputUnitUnavailable();
      case CaptureEnd::Kind::failed: break;
    }
    return AudioRecorderError::inputDeviceSelectionFailed(inputName, end.code);
  }();
  logger().error("handle monitor input ended: " + why.description());
  if (handler) handler(why);
}

void CaptureHandleTriggerMonitor::processBlock(std::span<const float> interleaved, std::size_t frames,
                                               Conversion& conversion, std::uint64_t attempt) {
  if (frames == 0 || attempt != attempt_) return;
  // The level is the first channel's, before any conversion.
  std::span<const float> first = interleaved.first(frames);
  const std::uint32_t channels = conversion.channels;
  if (channels > 1) {
    conversion.firstChannel.resize(frames);
    // With two channels this picks values 0, 2, 4 and so on.
    for (std::size_t i = 0; i < frames; ++i) conversion.firstChannel[i] = interleaved[i * channels];
    first = conversion.firstChannel;
  }
  const HandleEdgeDetector::Level level = HandleEdgeDetector::measure(first);
  const double now = clock_.uptime();
  std::vector<float>& converted = conversion.converted;
  converted.clear();
  // Resampling touches only this stream's conversion, so it stays outside the lock.
  conversion.resampler->convert(interleaved, converted);

  std::optional<HandleTriggerEvent> event;
  EventHandler handler;
  {
    std::lock_guard lock(stateLock_);
    // Runs even when the resampler gave nothing for this block; level and time still count.
    event = detector_.detectEdges(converted, level.peak, level.rms, now, conversion.blockMilliseconds);
    // Copied under the lock and called without it, so a slow handler does not hold up others that
    // need stateLock_.
    if (event) handler = onEvent_;
  }
  if (!event) return;
  if (event->kind == HandleTriggerEvent::Kind::handleDown) {
    logger().info("detected handle down");
  } else {
    logger().info(fmt::format("detected handle up samples={}", event->samples.size()));
  }
  if (handler) handler(std::move(*event));
}

}  // namespace murmelo::platform
