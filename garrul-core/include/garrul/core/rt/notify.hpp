// Notify: wakes waiting tasks. notify_one wakes the longest waiter or, when
// nobody waits, stores one permit for the next `notified`; notify_waiters
// wakes everyone waiting now and stores nothing.
//
// Thread safety: every operation may be called from any threads at once. The object must outlive
// its waiters, and the last notification's caller (see notify_one).
#pragma once

#include <mutex>

#include "garrul/core/rt/wait.hpp"

namespace garrul::core::rt {

class Notify {
 public:
  Notify() : sel_(*this) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  detail::SingleAwaiter notified() { return detail::SingleAwaiter(sel_); }
  detail::Selectable& selectable() { return sel_; }

 private:
  struct Sel final : detail::Selectable {
    explicit Sel(Notify& n) : n(n) {}
    bool try_take() override;
    bool enqueue_or_take(detail::WaitNode& node) override;
    bool dequeue(detail::WaitNode& node) override;
    void give_back() override { n.notify_one(); }
    Notify& n;
  };

  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
  Sel sel_;
};

}  // namespace garrul::core::rt
