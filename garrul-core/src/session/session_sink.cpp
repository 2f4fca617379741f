/*
 * Passes each turn event to its session, while that still exists, and then to the listeners one
 * after another. For the session the event is numbered, written and applied to the snapshot before
 * any listener sees it. The listener list and the first storage failure each have their own mutex,
 * and the snapshot is changed under the session's data mutex. A TurnFinished event also sets
 * finished_ and cancels ended_.
 */
#include "garrul/core/session/session_sink.hpp"

#include <algorithm>
#include <exception>

#include "garrul/core/batching/event_batcher.hpp"
#include "garrul/core/session/session.hpp"
#include "log/logging.hpp"

namespace garrul::core::session {

namespace {
constexpr std::string_view kTarget = "garrul_core::session";
}  // namespace

std::shared_ptr<SessionSink> SessionSink::create(std::weak_ptr<Session> session,
                                                 std::shared_ptr<turn::TurnSink> listener,
                                                 std::chrono::milliseconds batch_window) {
  return std::make_shared<SessionSink>(std::move(session),
                                       batching::EventBatcher::create(std::move(listener), batch_window));
}

// Covers a sink dropped before a TurnFinished event went through the session branch, the other
// place that cancels ended_.
SessionSink::~SessionSink() { ended_.cancel(); }

// Returns the batcher, not the listener: remove_listener compares pointers, so it needs exactly
// this entry.
rt::Task<std::shared_ptr<turn::TurnSink>> SessionSink::add_listener(std::shared_ptr<turn::TurnSink> listener,
                                                                    std::chrono::milliseconds batch_window) {
  std::shared_ptr<turn::TurnSink> entry = batching::EventBatcher::create(std::move(listener), batch_window);
  auto guard = co_await listeners_mutex_.lock();
  listeners_.push_back(entry);
  co_return entry;
}

// An emit that has already copied the list may still deliver to the removed entry.
rt::Task<void> SessionSink::remove_listener(std::shared_ptr<turn::TurnSink> entry) {
  auto guard = co_await listeners_mutex_.lock();
  std::erase(listeners_, entry);
}

rt::Task<void> SessionSink::emit(events::TurnEvent event) {
  // A listener that fails must not cost the others their events, nor the turn its end.
  auto failure = co_await emit_and_report(std::move(event));
  (void)failure;
}

rt::Task<std::exception_ptr> SessionSink::emit_and_report(events::TurnEvent event) {
  if (auto session = session_.lock()) {
    const bool finishes = std::holds_alternative<events::TurnEvent::TurnFinished>(event.value);
    if (finishes) {
      std::lock_guard lock(unstored_mutex_);
      // Must come before the write, so that the finish event is stored with whatever
      // report_unstored puts into it.
      if (unstored_) report_unstored(event, *unstored_);
    }
    // Numbered as it is written, so that the file's numbers stay unique however many writers it
    // has; the snapshot follows.
    auto written = session->number_and_write(event);
    if (!written && session->unstored_fails_turn()) {
      std::lock_guard lock(unstored_mutex_);
      // Only the first write error is kept for the finish event; a later one is still reported on
      // its own event.
      if (!unstored_) unstored_ = written.error();
      report_unstored(event, written.error());
    }
    {
      auto guard = co_await session->data_mutex_.lock();
      if (finishes) finished_.store(true, std::memory_order_release);
      session->apply_locked(event, this);
    }
    if (finishes) ended_.cancel();
    session->announce_written(event, written);  // a failed write is logged and dropped
  }

  // Copied so that a slow listener does not hold the mutex while it handles the event.
  std::vector<std::shared_ptr<turn::TurnSink>> listeners;
  {
    auto guard = co_await listeners_mutex_.lock();
    listeners = listeners_;
  }
  std::exception_ptr first_failure;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    // With three listeners, the first two get copies and the last gets the event itself.
    events::TurnEvent copy = i + 1 == listeners.size() ? std::move(event) : event;
    std::string failure;
    try {
      co_await listeners[i]->emit(std::move(copy));
    } catch (const std::exception& e) {
      failure = e.what();
      if (!first_failure) first_failure = std::current_exception();
    } catch (...) {
      rt::detail::rethrow_if_thread_exit();  // a thread the program ends goes on ending
      failure = "unknown failure";
      if (!first_failure) first_failure = std::current_exception();
    }
    if (!failure.empty()) log::error(kTarget, "listener failed error={}", log::quote_text(failure));
  }
  co_return first_failure;
}

}  // namespace garrul::core::session
