#pragma once

// The sink of one provider turn: numbers each event with the session's counter, applies it to
// the snapshot, appends it to the conversation file, tells the manager, and hands it to each of
// its listeners (each behind its own EventBatcher) in the order they were added.
//
// Thread safety: emit, add_listener and remove_listener may be called from any threads at once
// (the provider's task and an answering caller); the list of listeners has its own asynchronous
// mutex, held only to copy or change it.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::session {

class Session;

class SessionSink final : public turn::TurnSink, public std::enable_shared_from_this<SessionSink> {
 public:
  // The sink holds its session weakly: a turn that outlives the session only forwards events.
  static std::shared_ptr<SessionSink> create(std::weak_ptr<Session> session, std::shared_ptr<turn::TurnSink> listener,
                                             std::chrono::milliseconds batch_window);

  SessionSink(std::weak_ptr<Session> session, std::shared_ptr<turn::TurnSink> entry)
      : session_(std::move(session)), listeners_{std::move(entry)} {}

  // The listener receives the events emitted after it was added. Returns its entry (the batcher
  // in front of it), which can take it off again.
  rt::Task<std::shared_ptr<turn::TurnSink>> add_listener(std::shared_ptr<turn::TurnSink> listener,
                                                         std::chrono::milliseconds batch_window);
  rt::Task<void> remove_listener(std::shared_ptr<turn::TurnSink> entry);

  // A listener that fails is logged; the others still get the event.
  rt::Task<void> emit(events::TurnEvent event) override;
  // As emit, and returns the first listener failure: for events delivered on the thread of a
  // caller who reports it.
  rt::Task<std::exception_ptr> emit_and_report(events::TurnEvent event);

  // Until its "turn_finished" has passed.
  bool running() const noexcept { return !finished_.load(std::memory_order_acquire); }
  // Cancelled once its "turn_finished" has been recorded, or once the sink is gone.
  const rt::CancellationToken& ended() const noexcept { return ended_; }

  ~SessionSink() override;

 private:
  // The first event of the turn that the store could not take; the turn's end then says so.
  std::mutex unstored_mutex_;
  std::optional<persistence::PersistenceError> unstored_;

  std::weak_ptr<Session> session_;
  rt::AsyncMutex listeners_mutex_;
  std::vector<std::shared_ptr<turn::TurnSink>> listeners_;
  std::atomic<bool> finished_{false};
  rt::CancellationToken ended_;
};

}  // namespace garrul::core::session
