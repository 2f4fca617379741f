// The listener of one streaming call: it passes every event text into the call's raw stream and
// finishes the stream at the event that ends the turn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "binding/ListenerTable.hpp"
#include "murmelo/garrul/EventStreams.hpp"

namespace murmelo::garrul {

// True for a text that ends the turn: one that begins with {"type":"turn_finished" (the core writes
// "type" first). A value nested deeper that holds the same characters does not count.
bool endsTurn(std::string_view eventJSON);

// Thread safety: onEvent may be called from any thread, also while the library call that received
// the bridge has not returned yet; finishOnce from any thread. The mutex guards didFinish only and
// is released before the stream is finished or onFinish runs.
class EventBridge final : public binding::NativeSessionListener {
 public:
  EventBridge(RawEventStream::Continuation continuation, std::function<void()> onFinish)
      : continuation_(std::move(continuation)), onFinish_(std::move(onFinish)) {}

  void onEvent(std::string eventJSON) override;
  // The library dropped the listener: a stream still open ends, so its consumer never waits forever.
  void onRelease() noexcept override { finishOnce(); }

  // Finishes the stream and runs onFinish, unless that has happened already.
  void finishOnce();

 private:
  RawEventStream::Continuation continuation_;
  std::function<void()> onFinish_;
  std::mutex lock_;
  bool didFinish_ = false;
};

}  // namespace murmelo::garrul
