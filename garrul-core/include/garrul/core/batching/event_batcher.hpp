#pragma once

// The sink in front of every listener: merges consecutive text deltas, or consecutive thinking
// deltas, of one message into one "message_updated" before passing them on. A held update goes
// out just before the next event of the same batcher, whatever that is; nothing runs on a timer.
// The session applies and stores every delta one by one before they reach a batcher.
//
// Thread safety: emit may be called from several threads at once; the calls take turns on an
// asynchronous mutex, and the inner sink sees one event at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::batching {

class EventBatcher final : public turn::TurnSink {
 public:
  // A zero window switches merging off; any other length switches it on and has no other effect.
  static std::shared_ptr<EventBatcher> create(std::shared_ptr<turn::TurnSink> inner, std::chrono::milliseconds window);

  EventBatcher(std::shared_ptr<turn::TurnSink> inner, std::chrono::milliseconds window)
      : inner_(std::move(inner)), window_(window) {}

  // Completes once the event, and anything flushed before it, has been taken by the inner sink.
  rt::Task<void> emit(events::TurnEvent event) override;

 private:
  struct PendingUpdate {
    std::uint64_t seq = 0;  // of the first delta merged into it
    events::MessageId id;
    events::MessageDelta delta;
  };

  rt::Task<void> flush_locked();

  rt::AsyncMutex mutex_;
  std::optional<PendingUpdate> pending_;
  std::shared_ptr<turn::TurnSink> inner_;
  std::chrono::milliseconds window_;
};

}  // namespace garrul::core::batching
