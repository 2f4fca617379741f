#include "client/StreamOpening.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "client/EventBridge.hpp"
#include "murmelo/garrul/DecodingError.hpp"

namespace murmelo::garrul {

RawEventStream openEventStream(detail::ListenerMap& listeners, std::weak_ptr<detail::ListenerMap> owner,
                               LibraryCall call) {
  auto [stream, continuation] = RawEventStream::make();
  const Uuid key = Uuid::random();
  auto onFinish = [owner = std::move(owner), key] {
    if (auto registry = owner.lock()) registry->remove(key);
  };
  auto bridge = std::make_shared<EventBridge>(continuation, std::move(onFinish));
  listeners.insert(key, bridge);

  std::optional<binding::NativeTurnHandle> handle;
  try {
    handle.emplace(call(bridge));
  } catch (...) {
    listeners.remove(key);
    throw;
  }

  // Installed last: the handle exists only now. It belongs to the stream and is released with the
  // action once the action has run.
  auto turn = std::make_shared<binding::NativeTurnHandle>(std::move(*handle));
  continuation.onTermination([turn = std::move(turn), bridge = std::move(bridge)] {
    turn->cancel();
    bridge->finishOnce();
  });
  return std::move(stream);
}

namespace {

// What the typed stream's termination action and the decoding task share.
struct DecodeControl {
  std::atomic<bool> cancelled{false};
  RawEventStream::Canceller raw;

  // From any thread: the task discards what it reads from now on, and the raw stream ends.
  void cancel() {
    cancelled.store(true, std::memory_order_release);
    raw.cancel();
  }
};

void decodeLoop(RawEventStream raw, const TurnEventStream::Continuation& typed, const DecodeControl& control) {
  std::exception_ptr error;
  try {
    while (auto text = raw.next()) {
      if (control.cancelled.load(std::memory_order_acquire)) break;
      typed.yield(TurnEvent::decode(*text));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Handed over only once the handler has let go of the exception: from then on the consumer
  // holds its one reference.
  typed.finish(std::move(error));
  // Leaving drops the raw stream, whose termination action cancels the call's turn handle.
}

// The decoding thread, owned by the typed stream's consumer end alone: it is joined there, after
// the termination action has stopped it, never on the thread itself.
struct DecodeThread {
  std::thread thread;
  ~DecodeThread() { thread.join(); }
};

}  // namespace

TurnEventStream decodeEvents(RawEventStream raw) {
  auto [typed, continuation] = TurnEventStream::make();
  auto control = std::make_shared<DecodeControl>();
  control->raw = raw.canceller();
  continuation.onTermination([control] { control->cancel(); });
  auto worker = std::make_shared<DecodeThread>();
  worker->thread = std::thread(
      [raw = std::move(raw), typed = continuation, control]() mutable { decodeLoop(std::move(raw), typed, *control); });
  typed.attach(std::move(worker));
  return std::move(typed);
}

}  // namespace murmelo::garrul
