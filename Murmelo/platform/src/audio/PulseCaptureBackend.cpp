// The sound server's side of capture. Everything that touches the server
// runs with the threaded main loop's lock held; the server's callbacks run
// on the loop's thread with that lock held too, so taking the lock is also
// how stop waits for a block in progress.
#include "murmelo/platform/audio/PulseCaptureBackend.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "murmelo/audio/AudioRecorderError.hpp"
#include "murmelo/platform/audio/BlockAssembler.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "audio.capture");
  return log;
}

// Holds the loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec sampleFormat{};
  pa_channel_map map{};
  bool isMonitor = false;
};

SourceInfo sourceInfo(const pa_source_info& info) {
  SourceInfo source;
  source.index = info.index;
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : source.name;
  source.sampleFormat = info.sample_spec;
  source.map = info.channel_map;
  source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return source;
}

// What the app lists as an input: no monitor of an output, a channel at least.
std::optional<AudioInputDevice> inputDevice(const SourceInfo& source) {
  if (source.isMonitor || source.sampleFormat.channels < 1) return std::nullopt;
  return AudioInputDevice{source.index, source.name, source.description, source.sampleFormat.channels};
}

using Deadline = std::chrono::steady_clock::time_point;
Deadline serverDeadline() { return std::chrono::steady_clock::now() + kSoundServerBound; }

// How often a watch of the sources tries to reach a server that went away.
constexpr auto kReconnectInterval = std::chrono::seconds(2);

}  // namespace

struct PulseCaptureBackend::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string clientName;

  explicit Impl(std::string name) : clientName(std::move(name)) {
    loop = pa_threaded_mainloop_new();
    if (loop) {
      pa_threaded_mainloop_set_name(loop, "murmelo-audio");
      if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
      }
    }
  }

  ~Impl() {
    if (!loop) return;
    {
      LoopLock lock(loop);
      dropContext();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  void dropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  static void signalLoop(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
  }

  // Waits for the loop's signal, at most until `deadline`. The loop is
  // signalled by every callback below, so a wait never outlasts a state
  // change; a server that never answers is given up on at the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // pa_threaded_mainloop_wait has no time-out: a timer event wakes it.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    const auto remaining =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max<std::int64_t>(remaining.count(), 0)));
    pa_time_event* timer = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
        },
        loop);
    pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
    return true;
  }

  // A ready connection, made now when there is none (the lock held).
  // Throws inputUnitUnavailable without a server, soundServerNotAnswering
  // when it does not answer by `deadline` (a socket that takes the
  // connection, of a stopped server, and never speaks).
  void connect(Deadline deadline) {
    if (!loop) throw AudioRecorderError::inputUnitUnavailable();
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return;
    dropContext();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "murmelo");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), clientName.c_str(), props);
    pa_proplist_free(props);
    if (!context) throw AudioRecorderError::inputUnitUnavailable();
    pa_context_set_state_callback(context, &Impl::signalLoop, loop);
    // No daemon is started on our behalf: a missing server is an error.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      throw AudioRecorderError::inputUnitUnavailable();
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) return;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        logger().error(fmt::format("sound server unreachable: {}", pa_strerror(pa_context_errno(context))));
        dropContext();
        throw AudioRecorderError::inputUnitUnavailable();
      }
      if (!waitUntil(deadline)) {
        logger().error(fmt::format("the sound server did not answer within {} s", kSoundServerBound.count()));
        dropContext();
        throw AudioRecorderError::soundServerNotAnswering();
      }
    }
  }

  // Runs `op` to its end (the lock held): true when it was done, false
  // when it failed; throws soundServerNotAnswering when the server had not
  // answered it by `deadline`.
  bool finish(pa_operation* op, Deadline deadline) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      const bool broken = pa_context_get_state(context) != PA_CONTEXT_READY;
      if (broken || !waitUntil(deadline)) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        if (broken) return false;
        logger().error(fmt::format("the sound server did not answer within {} s", kSoundServerBound.count()));
        throw AudioRecorderError::soundServerNotAnswering();
      }
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  struct SourceQuery {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
  };

  static void collectSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* query = static_cast<SourceQuery*>(user);
    if (eol == 0 && info) query->sources.push_back(sourceInfo(*info));
    if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
  }

  // The lock held. Every source, or the one named.
  std::optional<std::vector<SourceInfo>> sources(Deadline deadline, const char* name = nullptr) {
    SourceQuery query{loop, {}};
    pa_operation* op = name ? pa_context_get_source_info_by_name(context, name, &collectSource, &query)
                            : pa_context_get_source_info_list(context, &collectSource, &query);
    if (!finish(op, deadline)) return std::nullopt;
    return std::move(query.sources);
  }

  // The lock held. The server's default source, by name.
  std::optional<std::string> defaultSourceName(Deadline deadline) {
    struct Query {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
    } query{loop, std::nullopt};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info && info->default_source_name) q->name = info->default_source_name;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!finish(op, deadline)) return std::nullopt;
    return query.name;
  }
};

namespace {

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::shared_ptr<PulseCaptureBackend::Impl> backend, pa_stream* stream, std::string sourceName,
                     CaptureFormat format, std::size_t blockFrames, BlockHandler handler, EndHandler onEnd)
      : backend_(std::move(backend)),
        stream_(stream),
        sourceName_(std::move(sourceName)),
        format_(format),
        assembler_(blockFrames, format.channels),
        handler_(std::move(handler)),
        onEnd_(std::move(onEnd)) {
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::onReadable, this);
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  }

  ~PulseCaptureStream() override { stop(false); }

  CaptureFormat format() const override { return format_; }

  void start() override {
    LoopLock lock(backend_->loop);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw CaptureError(
          pa_strerror(backend_->context ? pa_context_errno(backend_->context) : PA_ERR_CONNECTIONTERMINATED));
    }
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
        backend_->loop);
    if (!backend_->finish(op, serverDeadline()) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw CaptureError(pa_strerror(pa_context_errno(backend_->context)));
    }
    running_ = true;
  }

  void stop(bool deliverRemainder) override {
    if (!stream_) return;
    {
      // Taking the lock waits for a block in progress on the loop's thread.
      LoopLock lock(backend_->loop);
      // An end being explained, or one that comes while the last audio is
      // awaited, is not told any more.
      onEnd_ = nullptr;
      if (pa_operation* query = std::exchange(endQuery_, nullptr)) {
        pa_operation_set_state_callback(query, nullptr, nullptr);
        pa_operation_cancel(query);
        pa_operation_unref(query);
      }
      if (deliverRemainder && running_) takeWhatWasCaptured();
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      running_ = false;
    }
    if (deliverRemainder && !assembler_.remainder().empty()) {
      const std::span<const float> rest = assembler_.remainder();
      handler_(rest, rest.size() / format_.channels);
    }
    assembler_.clear();
  }

  bool isRunning() const override { return running_; }

 private:
  // The lock held. Audio the source had captured by now may still be on the
  // server, in the socket or in the library's queue: a busy machine keeps
  // the loop's thread from reading it. The server's write index, plus what
  // the source itself still holds, is where the audio of this moment ends;
  // the loop's thread reads up to there, for at most kCaptureStopBound.
  void takeWhatWasCaptured() {
    const Deadline deadline = std::chrono::steady_clock::now() + kCaptureStopBound;
    const auto ready = [this] {
      return backend_->context && pa_context_get_state(backend_->context) == PA_CONTEXT_READY &&
             pa_stream_get_state(stream_) == PA_STREAM_READY && running_;
    };
    pa_operation* op = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
        backend_->loop);
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready() && backend_->waitUntil(deadline)) {
    }
    const bool answered = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    const pa_timing_info* timing = answered ? pa_stream_get_timing_info(stream_) : nullptr;
    if (!timing || timing->write_index_corrupt) {
      logger().error("capture stop: the sound server did not say how much it had captured");
      return;
    }
    const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream_);
    const std::size_t frame = pa_frame_size(sampleFormat);
    // A monitor's sink plays ahead of what has been heard: its latency is
    // already in the write index.
    const auto held = static_cast<std::int64_t>(pa_usec_to_bytes(timing->source_usec, sampleFormat)) -
                      static_cast<std::int64_t>(pa_usec_to_bytes(timing->sink_usec, sampleFormat));
    std::int64_t end = timing->write_index + std::max<std::int64_t>(held, 0);
    end -= end % static_cast<std::int64_t>(frame);
    while (consumed_ < end && ready() && backend_->waitUntil(deadline)) {
    }
    if (consumed_ < end) {
      logger().error(fmt::format("capture stop: {} ms of audio had not arrived within {} ms",
                                 pa_bytes_to_usec(static_cast<std::uint64_t>(end - consumed_), sampleFormat) / 1000,
                                 kCaptureStopBound.count()));
    }
  }

  static void onState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->running_.exchange(false)) {
      logger().error("capture stream ended: the source or the sound server went away");
      self->explainEnd();
    }
    pa_threaded_mainloop_signal(self->backend_->loop, 0);
  }

  // The lock held. Whether the source is still there tells an unplugged
  // source from a stream the server ended; the answer comes later.
  void explainEnd() {
    if (!onEnd_) return;
    pa_context* context = backend_->context;
    if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
      tellEnd({CaptureEnd::Kind::serverGone, PA_ERR_CONNECTIONTERMINATED});
      return;
    }
    endCode_ = pa_context_errno(context);
    sourceStillThere_ = false;
    endQuery_ =
        pa_context_get_source_info_by_name(context, sourceName_.c_str(), &PulseCaptureStream::onEndSource, this);
    if (!endQuery_) {
      tellEnd({CaptureEnd::Kind::failed, endCode_});
      return;
    }
    // A connection that breaks before the answer cancels the question.
    pa_operation_set_state_callback(endQuery_, &PulseCaptureStream::onEndQueryState, this);
  }

  static void onEndQueryState(pa_operation* query, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    if (pa_operation_get_state(query) != PA_OPERATION_CANCELLED || self->endQuery_ != query) return;
    pa_operation_unref(std::exchange(self->endQuery_, nullptr));
    self->tellEnd({CaptureEnd::Kind::serverGone, PA_ERR_CONNECTIONTERMINATED});
  }

  static void onEndSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    if (eol == 0) {
      self->sourceStillThere_ = self->sourceStillThere_ || info != nullptr;
      return;
    }
    if (self->endQuery_) pa_operation_unref(std::exchange(self->endQuery_, nullptr));
    self->tellEnd(self->sourceStillThere_ ? CaptureEnd{CaptureEnd::Kind::failed, self->endCode_}
                                          : CaptureEnd{CaptureEnd::Kind::sourceGone, PA_ERR_NOENTITY});
  }

  void tellEnd(CaptureEnd end) {
    if (auto onEnd = std::exchange(onEnd_, nullptr)) onEnd(end);
  }

  static void onReadable(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      self->consumed_ += static_cast<std::int64_t>(bytes);
      // A hole (data lost by the server) is skipped.
      if (data && self->running_) {
        const std::span<const float> frames(static_cast<const float*>(data), bytes / sizeof(float));
        self->assembler_.push(frames, [self](std::span<const float> block) {
          self->handler_(block, block.size() / self->format_.channels);
        });
      }
      pa_stream_drop(stream);
    }
    // A stop may be waiting for this audio.
    pa_threaded_mainloop_signal(self->backend_->loop, 0);
  }

  std::shared_ptr<PulseCaptureBackend::Impl> backend_;
  pa_stream* stream_;
  std::string sourceName_;
  CaptureFormat format_;
  BlockAssembler assembler_;   // the loop's thread; stop after the stream is gone
  std::int64_t consumed_ = 0;  // bytes read off the stream, holes too; the lock held
  BlockHandler handler_;
  std::atomic<bool> running_{false};
  // The lock held for each of these.
  EndHandler onEnd_;
  pa_operation* endQuery_ = nullptr;
  int endCode_ = 0;
  bool sourceStillThere_ = false;
};

// A watch of the sources that come, over a connection of its own: it keeps
// its subscription when the connection that streams use breaks, and makes
// itself again, every two seconds, after the server went away. Everything
// runs with the loop's lock held; nothing is called back after close.
class SourceWatch {
 public:
  SourceWatch(pa_threaded_mainloop* loop, std::string clientName, SourceHandler onSource)
      : loop_(loop), clientName_(std::move(clientName)), onSource_(std::move(onSource)) {}
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  void open() { connect(); }

  void close() {
    closed_ = true;
    if (retry_) {
      api()->time_free(std::exchange(retry_, nullptr));
    }
    dropContext();
  }

 private:
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  void connect() {
    dropContext();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName_.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "murmelo");
    context_ = pa_context_new_with_proplist(api(), clientName_.c_str(), props);
    pa_proplist_free(props);
    if (!context_) {
      retryLater();
      return;
    }
    pa_context_set_state_callback(context_, &SourceWatch::onState, this);
    pa_context* connecting = context_;
    if (pa_context_connect(connecting, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ == connecting) {
      pa_context_set_state_callback(connecting, nullptr, nullptr);
      retryLater();
    }
  }

  // A context is let go only outside its own calls: here, on a retry or at close.
  void dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Pending queries are cancelled with it, their callbacks never called.
    pa_context_disconnect(context_);
    pa_context_unref(std::exchange(context_, nullptr));
  }

  void retryLater() {
    if (retry_ || closed_) return;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(
                              std::chrono::duration_cast<std::chrono::microseconds>(kReconnectInterval).count()));
    retry_ = api()->time_new(api(), &when, &SourceWatch::onRetry, this);
  }

  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<SourceWatch*>(user);
    api->time_free(event);
    self->retry_ = nullptr;
    self->connect();
  }

  static void onState(pa_context* context, void* user) {
    auto* self = static_cast<SourceWatch*>(user);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        self->ready_ = true;
        pa_context_set_subscribe_callback(context, &SourceWatch::onEvent, self);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        // Those there now: the server may have come back with them.
        if (pa_operation* op = pa_context_get_source_info_list(context, &SourceWatch::onSource, self)) {
          pa_operation_unref(op);
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // Said once when the server goes, not at every try while it is away.
        if (std::exchange(self->ready_, false)) logger().info("source watch lost the sound server; trying again");
        pa_context_set_state_callback(context, nullptr, nullptr);
        self->retryLater();
        break;
      default: break;
    }
  }

  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW) {
      return;
    }
    if (pa_operation* op = pa_context_get_source_info_by_index(context, index, &SourceWatch::onSource, user)) {
      pa_operation_unref(op);
    }
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* self = static_cast<SourceWatch*>(user);
    if (eol != 0 || !info || self->closed_) return;
    if (auto device = inputDevice(sourceInfo(*info))) self->onSource_(*device);
  }

  pa_threaded_mainloop* loop_;
  std::string clientName_;
  SourceHandler onSource_;
  pa_context* context_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool ready_ = false;  // connected, since the last loss
  bool closed_ = false;
};

}  // namespace

PulseCaptureBackend::PulseCaptureBackend(std::string clientName)
    : impl_(std::make_shared<Impl>(std::move(clientName))) {}

PulseCaptureBackend::~PulseCaptureBackend() = default;

std::vector<AudioInputDevice> PulseCaptureBackend::listInputDevices() {
  if (!impl_->loop) throw AudioRecorderError::inputUnitUnavailable();
  const Deadline deadline = serverDeadline();
  LoopLock lock(impl_->loop);
  impl_->connect(deadline);
  std::vector<AudioInputDevice> devices;
  for (const SourceInfo& source : impl_->sources(deadline).value_or(std::vector<SourceInfo>{})) {
    if (auto device = inputDevice(source)) devices.push_back(std::move(*device));
  }
  return devices;
}

std::unique_ptr<CaptureStream> PulseCaptureBackend::open(const std::optional<AudioInputDevice>& device,
                                                         std::size_t blockFrames, BlockHandler handler,
                                                         EndHandler onEnd) {
  if (!impl_->loop) throw AudioRecorderError::inputUnitUnavailable();
  // One bound for every answer the opening waits for.
  const Deadline deadline = serverDeadline();
  LoopLock lock(impl_->loop);
  impl_->connect(deadline);
  pa_context* context = impl_->context;

  // The source's own format: its rate and channels, as float32.
  std::optional<std::string> sourceName;
  if (device) {
    sourceName = device->uid;
  } else {
    sourceName = impl_->defaultSourceName(deadline);
    if (!sourceName || sourceName->empty()) throw CaptureError(pa_strerror(PA_ERR_NOENTITY));
  }
  const auto found = impl_->sources(deadline, sourceName->c_str());
  if (!found || found->empty()) {
    const int code = pa_context_errno(context) != PA_OK ? pa_context_errno(context) : PA_ERR_NOENTITY;
    if (device) throw AudioRecorderError::inputDeviceSelectionFailed(device->name, code);
    throw CaptureError(pa_strerror(code));
  }
  const SourceInfo& source = found->front();
  pa_sample_spec streamFormat{PA_SAMPLE_FLOAT32NE, source.sampleFormat.rate, source.sampleFormat.channels};
  const CaptureFormat format{static_cast<double>(streamFormat.rate), streamFormat.channels};

  pa_stream* stream = pa_stream_new(context, device ? "Murmelo input" : "Murmelo default input", &streamFormat,
                                    pa_channel_map_valid(&source.map) ? &source.map : nullptr);
  if (!stream) throw CaptureError(pa_strerror(pa_context_errno(context)));
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
      impl_->loop);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Fragments of a quarter block: blocks stay exact (the assembler cuts
  // them), and a stop loses at most a quarter block still on the server.
  attr.fragsize = static_cast<std::uint32_t>(std::max<std::size_t>(blockFrames / 4, 1) * pa_frame_size(&streamFormat));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  // A chosen device that goes away ends the stream rather than moving it.
  if (device) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);

  auto refused = [&](int code) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    logger().error(fmt::format("capture stream on {} refused: {}", source.name, pa_strerror(code)));
    if (device)
      return std::exception_ptr(
          std::make_exception_ptr(AudioRecorderError::inputDeviceSelectionFailed(device->name, code)));
    return std::make_exception_ptr(CaptureError(pa_strerror(code)));
  };
  if (pa_stream_connect_record(stream, source.name.c_str(), &attr, flags) < 0) {
    std::rethrow_exception(refused(pa_context_errno(context)));
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) std::rethrow_exception(refused(pa_context_errno(context)));
    if (!impl_->waitUntil(deadline)) {
      refused(PA_ERR_TIMEOUT);
      throw AudioRecorderError::soundServerNotAnswering();
    }
  }
  return std::make_unique<PulseCaptureStream>(impl_, stream, source.name, format, blockFrames, std::move(handler),
                                              std::move(onEnd));
}

Subscription PulseCaptureBackend::watchSources(SourceHandler onSource) {
  if (!impl_->loop) return {};
  auto watch = std::make_shared<SourceWatch>(impl_->loop, impl_->clientName, std::move(onSource));
  {
    LoopLock lock(impl_->loop);
    watch->open();
  }
  // The backend's loop lives as long as the watch; it is let go outside the lock.
  return Subscription([impl = impl_, watch] {
    LoopLock lock(impl->loop);
    watch->close();
  });
}

}  // namespace murmelo::platform
