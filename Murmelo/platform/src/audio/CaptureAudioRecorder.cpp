#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/platform/audio/InputDevices.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "audio.recorder");
  return log;
}
}  // namespace

CaptureAudioRecorder::CaptureAudioRecorder(std::shared_ptr<CaptureBackend> backend, UserDefaults& defaults,
                                           MainQueue& queue, const Clock& clock)
    : backend_(std::move(backend)), defaults_(defaults), queue_(queue), clock_(clock) {}

CaptureAudioRecorder::~CaptureAudioRecorder() {
  *alive_ = false;
  // A start under way stops its own stream once it sees this.
  ++attempt_;
  if (stream_) stream_->stop(false);
}

std::vector<AudioInputDevice> CaptureAudioRecorder::availableInputDevices() { return backend_->inputDevices(); }

void CaptureAudioRecorder::requestInputDevices(ListHandler listed) {
  opener_.post([this, listed = std::move(listed), alive = std::weak_ptr<bool>(alive_)] {
    auto devices = backend_->inputDevices();
    queue_.post([listed, devices = std::move(devices), alive] {
      if (const auto living = alive.lock(); living && *living) listed(devices);
    });
  });
}

std::optional<AudioInputDevice> CaptureAudioRecorder::resolveInputDevice() {
  if (defaults_.boolValue(defaults_keys::kUseTingAdapter)) {
    const auto devices = backend_->listInputDevices();
    if (auto device = inputDeviceNamed(devices, kHandleAdapterInputName)) {
      logger().info(fmt::format("selecting ting input device id={} name={} channels={}", device->id, device->name,
                                device->inputChannels));
      return device;
    }
    logger().error(fmt::format("input device named {} not found; available inputs: {}", kHandleAdapterInputName,
                               joinedNames(devices)));
    throw AudioRecorderError::handleInputNotFound(kHandleAdapterInputName);
  }
  const std::string uid = defaults_.stringValue(defaults_keys::kSelectedDeviceUID).value_or("");
  if (uid.empty()) {
    logger().info("using system default input device");
    return std::nullopt;
  }
  const auto devices = backend_->listInputDevices();
  if (auto device = inputDeviceWithUID(devices, uid)) {
    logger().info(fmt::format("selecting input device id={} name={} channels={}", device->id, device->name,
                              device->inputChannels));
    return device;
  }
  logger().error(
      fmt::format("selected input device uid={} not found; available inputs: {}", uid, joinedNames(devices)));
  const std::string name = defaults_.stringValue(defaults_keys::kSelectedDeviceName).value_or("");
  throw AudioRecorderError::inputDeviceNotFound(name.empty() ? uid : name);
}

void CaptureAudioRecorder::start(StartHandler started) {
  // A start while recording begins a new recording: the old stream ends first.
  if (stream_ && stream_->isRunning()) stream_->stop(false);
  isRecording_ = false;
  starting_ = true;
  const std::uint64_t attempt = ++attempt_;
  opener_.post([this, attempt, started = std::move(started), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (attempt != attempt_) return;  // called off before it began
    auto outcome = std::make_shared<Opened>();
    std::exception_ptr failure;
    try {
      *outcome = open(attempt);
    } catch (...) {
      failure = std::current_exception();
    }
    // Called off meanwhile: the stream goes with the thread that started it.
    if (outcome->stream && attempt != attempt_) {
      outcome->stream->stop(false);
      return;
    }
    // The error moves along: the main thread holds its only reference and frees it.
    queue_.post([this, attempt, outcome, failure = std::move(failure), started = std::move(started), alive] {
      const auto living = alive.lock();
      if (!living || !*living || attempt != attempt_) {
        if (outcome->stream) outcome->stream->stop(false);
        return;
      }
      starting_ = false;
      if (!failure) install(std::move(*outcome));
      started(failure);
    });
  });
}

void CaptureAudioRecorder::startAndWait() {
  if (stream_ && stream_->isRunning()) stream_->stop(false);
  isRecording_ = false;
  install(open(++attempt_));
}

CaptureAudioRecorder::Opened CaptureAudioRecorder::open(std::uint64_t attempt) {
  {
    std::lock_guard lock(lock_);
    samples_.clear();
  }
  {
    std::lock_guard lock(peakLock_);
    peak_ = 0;
  }
  {
    std::lock_guard lock(levelLogLock_);
    lastLevelLogAt_ = 0;
  }
  const std::optional<AudioInputDevice> device = resolveInputDevice();
  // Each stream has its own resampler, made (below) before its first block.
  auto resampler = std::make_shared<std::shared_ptr<Resampler>>();
  // Opening the stream selects the device; on failure the recorder keeps
  // the stream it had. A stream that ends early leaves what it captured
  // for stop.
  std::unique_ptr<CaptureStream> stream = backend_->open(
      device, kBlockFrames,
      [this, resampler, attempt](std::span<const float> block, std::size_t) {
        if (*resampler) processBlock(block, **resampler, attempt);
      },
      nullptr);
  if (device) logger().info(fmt::format("selected input device id={}", device->id));
  const CaptureFormat format = stream->format();
  logger().info(fmt::format("hardware format sampleRate={:f} channels={}", format.sampleRate, format.channels));
  *resampler = std::make_shared<Resampler>(format.sampleRate, format.channels);
  stream->start();
  return Opened{std::move(stream), *resampler};
}

void CaptureAudioRecorder::install(Opened opened) {
  stream_ = std::move(opened.stream);
  resampler_ = std::move(opened.resampler);
  isRecording_ = true;
}

void CaptureAudioRecorder::processBlock(std::span<const float> interleaved, Resampler& resampler,
                                        std::uint64_t attempt) {
  // A stream of a start called off, still running for a moment.
  if (attempt != attempt_) return;
  converted_.clear();
  resampler.convert(interleaved, converted_);
  if (converted_.empty()) return;
  float blockPeak = 0;
  for (const float s : converted_) blockPeak = std::max(blockPeak, std::fabs(s));
  {
    std::lock_guard lock(lock_);
    samples_.insert(samples_.end(), converted_.begin(), converted_.end());
  }
  {
    std::lock_guard lock(peakLock_);
    peak_ = std::max(peak_, blockPeak);
  }
  const double now = clock_.uptime();
  std::lock_guard lock(levelLogLock_);
  if (now - lastLevelLogAt_ >= 1.0) {
    lastLevelLogAt_ = now;
    logger().info(fmt::format("recording input peak={:f}", blockPeak));
  }
}

std::vector<float> CaptureAudioRecorder::stop() {
  if (std::exchange(starting_, false)) {
    // Called off: its stream, if it opens, stops without delivering.
    ++attempt_;
  }
  if (stream_) {
    const bool delivered = resampler_ && isRecording_;
    // Waits for the block in progress; the frames short of a block come
    // through here, then the filter's tail.
    stream_->stop(delivered);
    if (delivered) {
      // Not the audio thread's scratch: a stream of a start called off may
      // still be in its last block.
      std::vector<float> tail;
      resampler_->drain(tail);
      std::lock_guard lock(lock_);
      samples_.insert(samples_.end(), tail.begin(), tail.end());
    }
  }
  stream_.reset();
  resampler_.reset();
  isRecording_ = false;
  std::vector<float> taken;
  std::lock_guard lock(lock_);
  taken.swap(samples_);
  float peak = 0;
  {
    std::lock_guard peakGuard(peakLock_);
    peak = peak_;
  }
  logger().info(fmt::format("stopped recording samples={} peak={:f}", taken.size(), peak));
  return taken;
}

std::optional<CaptureFormat> CaptureAudioRecorder::hardwareFormat() const {
  if (!stream_) return std::nullopt;
  return stream_->format();
}

}  // namespace murmelo::platform
