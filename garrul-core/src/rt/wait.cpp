/*
 * Suspends a coroutine until one of two sources, or a single one, is ready. SelectAwaiter tries
 * both arms, then queues a node on each; compare-exchange on state_ lets exactly one arm win,
 * whether the wake comes during await_suspend (kEarly + arm) or after it (kWaiting, then arm).
 */
#include "garrul/core/rt/wait.hpp"

#include <random>

namespace garrul::core::rt::detail {
namespace {
int random_bit() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<int>(gen() & 1u);
}
}  // namespace

bool SelectAwaiter::await_ready() {
  // A random start keeps one arm from being favoured when both are ready.
  first_ = random_bit();
  for (int i : {first_, 1 - first_}) {
    if (arms_[i]->try_take()) {
      winner_ = i;
      return true;
    }
  }
  return false;
}

bool SelectAwaiter::await_suspend(std::coroutine_handle<> h) {
  handle_ = h;
  executor_ = &current_executor();
  for (int i : {first_, 1 - first_}) {
    nodes_[i].waiter = this;
    nodes_[i].arm = i;
    if (arms_[i]->enqueue_or_take(nodes_[i])) {
      int expected = kSuspending;
      // This arm has been taken, so it must win or be given back. Returning false resumes the
      // coroutine at once.
      if (state_.compare_exchange_strong(expected, kEarly + i)) return false;
      // The other arm woke us meanwhile: this one is not wanted.
      arms_[i]->give_back();
      break;
    }
    enqueued_[i] = true;
    if (state_.load() != kSuspending) break;
  }
  int expected = kSuspending;
  // Fails if a wake came while the nodes were being queued; the coroutine then goes on without
  // being posted. After a success another thread may resume it and free this object, so no member
  // may be touched any more.
  return state_.compare_exchange_strong(expected, kWaiting);
}

bool SelectAwaiter::wake(int arm) noexcept {
  int s = state_.load();
  for (;;) {
    if (s == kSuspending) {
      // Nothing is posted here: await_suspend is still running and will find the early win itself.
      if (state_.compare_exchange_weak(s, kEarly + arm)) return true;
    } else if (s == kWaiting) {
      if (state_.compare_exchange_weak(s, arm)) {
        // Copied to locals because the coroutine, once posted, may resume and free this awaiter.
        auto h = handle_;
        Executor* ex = executor_;
        ex->post(h);
        return true;
      }
    } else {
      return false;
    }
  }
}

int SelectAwaiter::await_resume() {
  if (winner_ < 0) {
    const int s = state_.load();
    winner_ = s >= kEarly ? s - kEarly : s;
  }
  for (int i = 0; i < 2; ++i) {
    // The nodes live inside the awaiter, so the losing one must leave its queue before the awaiter
    // goes.
    if (i != winner_ && enqueued_[i]) arms_[i]->dequeue(nodes_[i]);
  }
  return winner_;
}

bool SingleAwaiter::await_suspend(std::coroutine_handle<> h) {
  waiter_.handle = h;
  waiter_.executor = &current_executor();
  node_.waiter = &waiter_;
  return !target_->enqueue_or_take(node_);
}

}  // namespace garrul::core::rt::detail
