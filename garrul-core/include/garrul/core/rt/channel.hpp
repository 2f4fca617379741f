// A bounded multi-producer, single-consumer channel. `send` waits while the
// channel is full and fails once the receiver is gone; `recv` waits for the
// next item and gives nothing once every sender is gone and the queue is
// drained. Nothing is ever dropped while both ends live.
//
// Thread safety: senders, copies of one sender included, may send from any threads at once; the
// receiver is used by one task at a time. Either end may be dropped on any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "garrul/core/rt/wait.hpp"

namespace garrul::core::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct SendNode {
  WaitNode node;
  ResumeWaiter waiter;
  T* value = nullptr;
  bool accepted = false;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList send_waiters;  // nodes are the `node` member of SendNode<T>
  WaitNode* recv_waiter = nullptr;

  static SendNode<T>* owner(WaitNode* n) noexcept { return static_cast<SendNode<T>*>(n->context); }

  // With the lock held: moves waiting senders' values in while there is room.
  void admit_waiting_senders() {
    while (items.size() < capacity && !send_waiters.empty()) {
      SendNode<T>* s = owner(send_waiters.pop_front());
      items.push_back(std::move(*s->value));
      s->accepted = true;
      s->node.waiter->wake(0);
    }
  }
  void wake_receiver() {
    if (recv_waiter) {
      WaitNode* r = std::exchange(recv_waiter, nullptr);
      r->linked = false;
      r->waiter->wake(0);
    }
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { acquire(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  class SendAwaiter {
   public:
    SendAwaiter(std::shared_ptr<detail::ChannelState<T>> st, T value) : st_(std::move(st)), value_(std::move(value)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) {
        ok_ = false;
        return false;
      }
      if (st_->items.size() < st_->capacity && st_->send_waiters.empty()) {
        st_->items.push_back(std::move(value_));
        st_->wake_receiver();
        ok_ = true;
        return false;
      }
      sn_.waiter.handle = h;
      sn_.waiter.executor = &current_executor();
      sn_.node.waiter = &sn_.waiter;
      sn_.node.context = &sn_;
      sn_.value = &value_;
      st_->send_waiters.push_back(sn_.node);
      return true;
    }
    // True when the item was queued; false when the receiver is gone.
    bool await_resume() noexcept { return sn_.value ? sn_.accepted : ok_; }

   private:
    std::shared_ptr<detail::ChannelState<T>> st_;
    T value_;
    detail::SendNode<T> sn_;
    bool ok_ = false;
  };

  SendAwaiter send(T value) { return SendAwaiter(st_, std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { acquire(); }
  void acquire() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->wake_receiver();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  class RecvAwaiter {
   public:
    explicit RecvAwaiter(detail::ChannelState<T>* st) : st_(st) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(st_->mutex);
      if (take_locked() || st_->senders == 0) return false;
      waiter_.handle = h;
      waiter_.executor = &current_executor();
      node_.waiter = &waiter_;
      node_.linked = true;
      st_->recv_waiter = &node_;
      return true;
    }
    std::optional<T> await_resume() {
      if (!out_) {
        std::lock_guard lock(st_->mutex);
        take_locked();
      }
      return std::move(out_);
    }

   private:
    bool take_locked() {
      if (st_->items.empty()) return false;
      out_.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      st_->admit_waiting_senders();
      return true;
    }
    detail::ChannelState<T>* st_;
    detail::WaitNode node_;
    detail::ResumeWaiter waiter_;
    std::optional<T> out_;
  };

  // The next item, or nothing once all senders are gone and the queue is empty.
  RecvAwaiter recv() { return RecvAwaiter(st_.get()); }

  std::size_t queued() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }
  bool valid() const noexcept { return static_cast<bool>(st_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->receiver_alive = false;
    st_->items.clear();
    while (!st_->send_waiters.empty()) {
      auto* s = detail::ChannelState<T>::owner(st_->send_waiters.pop_front());
      s->accepted = false;
      s->node.waiter->wake(0);
    }
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace garrul::core::rt
