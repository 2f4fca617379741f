/*
 * Sits between a turn's events and the inner sink, joining successive text or thinking deltas of
 * one message into a single update. emit holds at most one such update in pending_. A delta that
 * cannot join it, or an event of another kind, first sends it on through flush_locked, so the
 * order of content stays.
 */
#include "garrul/core/batching/event_batcher.hpp"

namespace garrul::core::batching {

namespace {

using events::MessageDelta;
using events::TurnEvent;

// Appends `next` to `held` when both are text, or both thinking.
bool merge_into(MessageDelta& held, const MessageDelta& next) {
  if (auto* a = std::get_if<MessageDelta::Text>(&held.value)) {
    if (const auto* b = std::get_if<MessageDelta::Text>(&next.value)) {
      a->text += b->text;
      return true;
    }
  } else if (auto* a = std::get_if<MessageDelta::Thinking>(&held.value)) {
    if (const auto* b = std::get_if<MessageDelta::Thinking>(&next.value)) {
      a->text += b->text;
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<EventBatcher> EventBatcher::create(std::shared_ptr<turn::TurnSink> inner,
                                                   std::chrono::milliseconds window) {
  return std::make_shared<EventBatcher>(std::move(inner), window);
}

// The caller holds mutex_. pending_ is emptied before the await, so a throwing inner sink does not
// leave a moved-from delta behind.
rt::Task<void> EventBatcher::flush_locked() {
  if (!pending_) co_return;
  // Built as a named value: g++ 12 mishandles aggregate temporaries inside co_await operands.
  TurnEvent held{TurnEvent::MessageUpdated{pending_->seq, pending_->id, std::move(pending_->delta)}};
  pending_.reset();
  co_await inner_->emit(std::move(held));
}

rt::Task<void> EventBatcher::emit(TurnEvent event) {
  if (auto* update = std::get_if<TurnEvent::MessageUpdated>(&event.value)) {
    if (window_.count() == 0) {
      co_await inner_->emit(std::move(event));
      co_return;
    }
    auto guard = co_await mutex_.lock();
    // The held update keeps its first seq: deltas 2, 3 and 4 go out as one update numbered 2.
    if (pending_ && pending_->id == update->id && merge_into(pending_->delta, update->delta)) co_return;
    co_await flush_locked();
    pending_ = PendingUpdate{update->seq, update->id, std::move(update->delta)};
    co_return;
  }
  {
    auto guard = co_await mutex_.lock();
    co_await flush_locked();
  }
  co_await inner_->emit(std::move(event));
}

}  // namespace garrul::core::batching
