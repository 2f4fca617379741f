/*
 * Provides a one-way flag that coroutines can poll, await or select on. cancel sets the flag and
 * wakes the queue under the same mutex that guards queueing, so a waiter either sees the flag or
 * is woken.
 */
#include "garrul/core/rt/cancellation.hpp"

#include <atomic>
#include <mutex>

namespace garrul::core::rt {

struct CancellationToken::State final : detail::Selectable {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters;

  bool try_take() override { return cancelled.load(std::memory_order_acquire); }
  bool enqueue_or_take(detail::WaitNode& node) override {
    std::lock_guard lock(mutex);
    // Checked again under the mutex: if cancel ran since try_take, it has already emptied the
    // queue, and a node added now would not be woken.
    if (cancelled.load(std::memory_order_relaxed)) return true;
    waiters.push_back(node);
    return false;
  }
  bool dequeue(detail::WaitNode& node) override {
    std::lock_guard lock(mutex);
    return waiters.remove(node);
  }
  void give_back() override {}  // a flag is not consumed
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  // A repeated cancel has nothing to do, because no node is queued once the flag is set.
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  while (detail::WaitNode* n = state_->waiters.pop_front()) n->waiter->wake(n->arm);
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

detail::SingleAwaiter CancellationToken::cancelled() const { return detail::SingleAwaiter(*state_); }

detail::Selectable& CancellationToken::selectable() const { return *state_; }

// Gives 0 for a and 1 for b; if both are already cancelled, either may come back. The tokens are
// held by value so that their states outlive the wait.
Task<int> first_cancelled(CancellationToken a, CancellationToken b) {
  co_return co_await detail::SelectAwaiter(a.selectable(), b.selectable());
}

}  // namespace garrul::core::rt
