// Building blocks shared by the async primitives: intrusive wait lists,
// waiters that resume a coroutine on its executor, and the two-way select.
#pragma once

#include <atomic>
#include <coroutine>

#include "garrul/core/rt/executor.hpp"

namespace garrul::core::rt::detail {

// Something that waits for one or more primitives. `wake` is called with the
// primitive's own lock held, after the node has been unlinked; it returns
// false when the waiter no longer wants what it is given (another arm of a
// select already won), and the primitive then passes it on.
struct Waiter {
  virtual bool wake(int arm) noexcept = 0;

 protected:
  ~Waiter() = default;
};

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  int arm = 0;
  bool linked = false;
  void* context = nullptr;  // the owner's data, for primitives that need it
};

// FIFO of nodes. Thread safety: none of its own; guarded by the owning primitive's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(WaitNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    if (tail_)
      tail_->next = &n;
    else
      head_ = &n;
    tail_ = &n;
    n.linked = true;
  }
  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n) unlink(*n);
    return n;
  }
  // True when the node was still linked.
  bool remove(WaitNode& n) noexcept {
    if (!n.linked) return false;
    unlink(n);
    return true;
  }

 private:
  void unlink(WaitNode& n) noexcept {
    if (n.prev)
      n.prev->next = n.next;
    else
      head_ = n.next;
    if (n.next)
      n.next->prev = n.prev;
    else
      tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Resumes one coroutine on the executor it suspended on.
struct ResumeWaiter final : Waiter {
  std::coroutine_handle<> handle;
  Executor* executor = nullptr;
  bool wake(int) noexcept override {
    // Copy first: once posted, the coroutine may run and free this waiter.
    auto h = handle;
    Executor* ex = executor;
    ex->post(h);
    return true;
  }
};

// A primitive that can take part in a select.
class Selectable {
 public:
  // Takes the primitive now if it is ready (a free lock, a set flag).
  virtual bool try_take() = 0;
  // Under the primitive's lock: takes it when ready (returns true, node not
  // linked), otherwise links the node.
  virtual bool enqueue_or_take(WaitNode& node) = 0;
  // Unlinks a node that was not woken; false when it was already unlinked.
  virtual bool dequeue(WaitNode& node) = 0;
  // Returns what try_take or enqueue_or_take took but is no longer wanted.
  virtual void give_back() = 0;

 protected:
  ~Selectable() = default;
};

// Waits for the first of two primitives; the result is the index of the arm
// that was taken. When both are ready at the first look, the arm examined
// first is chosen at random, so neither is preferred.
class SelectAwaiter final : Waiter {
 public:
  SelectAwaiter(Selectable& a, Selectable& b) noexcept : arms_{&a, &b} {}
  SelectAwaiter(const SelectAwaiter&) = delete;
  SelectAwaiter& operator=(const SelectAwaiter&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h);
  int await_resume();

 private:
  static constexpr int kSuspending = -2;
  static constexpr int kWaiting = -1;
  static constexpr int kEarly = 10;  // kEarly + arm: won while still suspending

  bool wake(int arm) noexcept override;

  Selectable* arms_[2];
  WaitNode nodes_[2];
  bool enqueued_[2] = {false, false};
  std::atomic<int> state_{kSuspending};
  int winner_ = -1;
  int first_ = 0;
  std::coroutine_handle<> handle_;
  Executor* executor_ = nullptr;
};

// Awaits a single primitive through the same interface.
class SingleAwaiter {
 public:
  explicit SingleAwaiter(Selectable& s) noexcept : target_(&s) {}
  bool await_ready() { return target_->try_take(); }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  Selectable* target_;
  WaitNode node_;
  ResumeWaiter waiter_;
};

}  // namespace garrul::core::rt::detail
