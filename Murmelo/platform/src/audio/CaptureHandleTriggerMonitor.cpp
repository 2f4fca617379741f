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

CaptureHandleTriggerMonitor::CaptureHandleTriggerMonitor(std::shared_ptr<CaptureBackend> backend, const Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

CaptureHandleTriggerMonitor::~CaptureHandleTriggerMonitor() {
  if (stream_) stream_->stop(false);
}

bool CaptureHandleTriggerMonitor::isRunning() const { return stream_ && stream_->isRunning(); }

std::optional<CaptureFormat> CaptureHandleTriggerMonitor::hardwareFormat() const {
  if (!stream_) return std::nullopt;
  return stream_->format();
}

void CaptureHandleTriggerMonitor::start(const std::string& inputName, EventHandler onEvent, EndHandler onEnded) {
  if (isRunning()) return;
  // A stream that failed (its source or the server went away) is replaced.
  if (stream_) stop();

  const auto devices = backend_->inputDevices();
  const std::optional<AudioInputDevice> device = inputDeviceNamed(devices, inputName);
  if (!device) {
    logger().error(
        fmt::format("handle monitor device {} not found; available inputs: {}", inputName, joinedNames(devices)));
    throw AudioRecorderError::handleInputNotFound(inputName);
  }

  std::unique_ptr<CaptureStream> stream;
  try {
    stream = backend_->open(
        device, kBlockFrames, [this](std::span<const float> block, std::size_t frames) { processBlock(block, frames); },
        [this](CaptureEnd end) { streamEnded(end); });
  } catch (const AudioRecorderError& e) {
    // The selection error names what was sought, not the device's full name.
    if (e.kind() == AudioRecorderErrorKind::inputDeviceSelectionFailed) {
      throw AudioRecorderError::inputDeviceSelectionFailed(inputName, e.status());
    }
    throw;
  }

  const CaptureFormat format = stream->format();
  {
    std::lock_guard lock(stateLock_);
    onEvent_ = std::move(onEvent);
    onEnded_ = std::move(onEnded);
    inputName_ = inputName;
    detector_.reset(clock_.uptime());
  }
  resampler_ = std::make_unique<Resampler>(format.sampleRate, format.channels);
  channels_ = format.channels;
  blockMilliseconds_ = HandleEdgeDetector::nominalBufferMilliseconds(format.sampleRate);
  stream->start();
  stream_ = std::move(stream);
  logger().info(fmt::format("started handle monitor device id={} name={} sampleRate={:f} channels={}", device->id,
                            device->name, format.sampleRate, format.channels));
}

void CaptureHandleTriggerMonitor::stop() {
  if (!stream_) return;
  // Waits for the block in progress: no event is sent after this line.
  stream_->stop(false);
  stream_.reset();
  resampler_.reset();
  {
    std::lock_guard lock(stateLock_);
    onEvent_ = nullptr;
    onEnded_ = nullptr;
    detector_.reset();
  }
  logger().info("stopped handle monitor");
}

Subscription CaptureHandleTriggerMonitor::watchForInput(const std::string& inputName,
                                                        std::function<void()> onAppeared) {
  return backend_->watchSources([inputName, onAppeared = std::move(onAppeared)](const AudioInputDevice& device) {
    if (containsIgnoringCase(device.name, inputName)) onAppeared();
  });
}

void CaptureHandleTriggerMonitor::streamEnded(CaptureEnd end) {
  EndHandler handler;
  std::string inputName;
  {
    std::lock_guard lock(stateLock_);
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

void CaptureHandleTriggerMonitor::processBlock(std::span<const float> interleaved, std::size_t frames) {
  if (frames == 0) return;
  // The level is the first channel's, before any conversion.
  std::span<const float> first = interleaved.first(frames);
  if (channels_ > 1) {
    firstChannel_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) firstChannel_[i] = interleaved[i * channels_];
    first = firstChannel_;
  }
  const HandleEdgeDetector::Level level = HandleEdgeDetector::measure(first);
  const double now = clock_.uptime();
  converted_.clear();
  resampler_->convert(interleaved, converted_);

  std::optional<HandleTriggerEvent> event;
  EventHandler handler;
  {
    std::lock_guard lock(stateLock_);
    event = detector_.detectEdges(converted_, level.peak, level.rms, now, blockMilliseconds_);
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
