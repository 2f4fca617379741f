/*
 * Lets coroutines wait for a lock without blocking their thread. The std::mutex is held just long
 * enough to look at locked_ and the queue together, so an unlock cannot slip in between a failed
 * attempt and the queueing of its node.
 */
#include "garrul/core/rt/async_mutex.hpp"

namespace garrul::core::rt {

bool AsyncMutex::Sel::try_take() {
  std::lock_guard lock(m.mutex_);
  if (m.locked_) return false;
  m.locked_ = true;
  return true;
}

bool AsyncMutex::Sel::enqueue_or_take(detail::WaitNode& node) {
  std::lock_guard lock(m.mutex_);
  if (!m.locked_) {
    m.locked_ = true;
    return true;
  }
  m.waiters_.push_back(node);
  return false;
}

bool AsyncMutex::Sel::dequeue(detail::WaitNode& node) {
  std::lock_guard lock(m.mutex_);
  return m.waiters_.remove(node);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (sel_.try_take()) return Guard(this);
  return std::nullopt;
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void AsyncMutex::unlock() noexcept {
  std::lock_guard lock(mutex_);
  // Hand the lock straight to the longest waiter that still wants it.
  while (detail::WaitNode* n = waiters_.pop_front()) {
    // A waiter whose select has already gone to its other arm refuses the wake, and the next one
    // is tried. On success locked_ stays true, so nobody can grab the lock during the handover.
    if (n->waiter->wake(n->arm)) return;
  }
  locked_ = false;
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_unless_cancelled(CancellationToken token) {
  const int arm = co_await detail::SelectAwaiter(sel_, token.selectable());
  // Arm 0 is the mutex: the lock is already taken here, by this coroutine or by unlock on its
  // behalf, and the guard just adopts it.
  if (arm == 0) co_return Guard(this);
  co_return std::nullopt;
}

}  // namespace garrul::core::rt
