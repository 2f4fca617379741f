#include "client/StreamOpening.hpp"

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/DecodeExecutor.hpp"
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

// A decoding task: a coroutine that runs on the decoding executor from its first step and owns
// its frame (destroyed when the body ends).
struct DecodeTask {
  struct promise_type {
    DecodeTask get_return_object() noexcept { return {}; }
    auto initial_suspend() noexcept {
      struct StartOnExecutor {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const {
          decodeExecutor().post([handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
      };
      return StartOnExecutor{};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }  // the body catches everything
  };
};

DecodeTask decodeLoop(RawEventStream raw, TurnEventStream::Continuation typed, std::shared_ptr<DecodeControl> control) {
  std::exception_ptr error;
  try {
    for (;;) {
      // Awaited on a statement of its own: g++ 12 mishandles co_await inside conditions.
      std::optional<std::string> text = co_await raw.next(decodeExecutor());
      if (!text || control->cancelled.load(std::memory_order_acquire)) break;
      typed.yield(TurnEvent::decode(*text));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Handed over only once the handler has let go of the exception: from then on the consumer
  // holds its one reference.
  typed.finish(std::move(error));
  // The frame goes now, and with it the raw stream, whose termination action cancels the call's
  // turn handle.
}

}  // namespace

TurnEventStream decodeEvents(RawEventStream raw) {
  auto [typed, continuation] = TurnEventStream::make();
  auto control = std::make_shared<DecodeControl>();
  control->raw = raw.canceller();
  continuation.onTermination([control] { control->cancel(); });
  decodeLoop(std::move(raw), continuation, std::move(control));
  return std::move(typed);
}

}  // namespace murmelo::garrul
