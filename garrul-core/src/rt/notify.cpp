/*
 * Lets coroutines wait for a signal. notify_one wakes one willing waiter or else leaves a permit,
 * which the next wait consumes without suspending.
 */
#include "garrul/core/rt/notify.hpp"

namespace garrul::core::rt {

bool Notify::Sel::try_take() {
  std::lock_guard lock(n.mutex_);
  if (!n.permit_) return false;
  n.permit_ = false;
  return true;
}

bool Notify::Sel::enqueue_or_take(detail::WaitNode& node) {
  std::lock_guard lock(n.mutex_);
  if (n.permit_) {
    n.permit_ = false;
    return true;
  }
  n.waiters_.push_back(node);
  return false;
}

bool Notify::Sel::dequeue(detail::WaitNode& node) {
  std::lock_guard lock(n.mutex_);
  return n.waiters_.remove(node);
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  while (detail::WaitNode* w = waiters_.pop_front()) {
    if (w->waiter->wake(w->arm)) return;
  }
  // The permit is a flag, not a count: two calls with nobody waiting let just one later wait
  // through.
  permit_ = true;
}

// Leaves no permit, so a coroutine that starts to wait afterwards is not woken by this call.
void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  while (detail::WaitNode* w = waiters_.pop_front()) w->waiter->wake(w->arm);
}

}  // namespace garrul::core::rt
