// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed. The channel keeps the last `capacity` values; a receiver that
// falls further behind is told how many it missed and continues with the
// oldest value still kept.
//
// Thread safety: the sender, and its copies, may send and subscribe from any threads at once;
// sending never waits. Each receiver is used by one task at a time; distinct receivers are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "garrul/core/rt/wait.hpp"

namespace garrul::core::rt {

struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;  // Lagged: values missed

  std::string text() const {
    return kind == Kind::Closed ? std::string("channel closed") : "channel lagged by " + std::to_string(skipped);
  }
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // values sent so far
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;

  void wake_all() {
    while (WaitNode* n = waiters.pop_front()) n->waiter->wake(0);
  }
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->wake_all();
  }

  // Sends to every current receiver; returns how many there are (0: the value
  // is dropped).
  std::size_t send(T value) {
    std::lock_guard lock(st_->mutex);
    if (st_->receivers == 0) return 0;
    st_->ring[st_->tail % st_->ring.size()] = std::move(value);
    ++st_->tail;
    st_->wake_all();
    return st_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
  }

  using Outcome = std::variant<T, RecvError>;

  class RecvAwaiter {
   public:
    explicit RecvAwaiter(BroadcastReceiver& r) : r_(r) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(r_.st_->mutex);
      if (r_.take_locked(out_)) return false;
      waiter_.handle = h;
      waiter_.executor = &current_executor();
      node_.waiter = &waiter_;
      r_.st_->waiters.push_back(node_);
      return true;
    }
    Outcome await_resume() {
      if (!out_) {
        std::lock_guard lock(r_.st_->mutex);
        r_.take_locked(out_);
      }
      return std::move(*out_);
    }

   private:
    BroadcastReceiver& r_;
    detail::WaitNode node_;
    detail::ResumeWaiter waiter_;
    std::optional<Outcome> out_;
  };

  // The next value, a lag report, or Closed once all senders are gone and
  // every value has been seen.
  RecvAwaiter recv() { return RecvAwaiter(*this); }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mutex);
    ++st_->receivers;
    next_ = st_->tail;
  }
  bool take_locked(std::optional<Outcome>& out) {
    auto& s = *st_;
    const std::uint64_t cap = s.ring.size();
    const std::uint64_t oldest = s.tail > cap ? s.tail - cap : 0;
    if (next_ < oldest) {
      out.emplace(RecvError{RecvError::Kind::Lagged, oldest - next_});
      next_ = oldest;
      return true;
    }
    if (next_ < s.tail) {
      out.emplace(std::in_place_index<0>, *s.ring[next_ % cap]);
      ++next_;
      return true;
    }
    if (s.senders == 0) {
      out.emplace(RecvError{RecvError::Kind::Closed, 0});
      return true;
    }
    return false;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace garrul::core::rt
