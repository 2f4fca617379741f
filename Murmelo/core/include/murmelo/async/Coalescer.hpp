// Hands the latest of many values from any thread to the main queue, at most
// once per interval: the first at once, the latest of those that come during
// an interval when it ends. For reports that arrive far more often than a
// person can read them (progress of every block of bytes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "murmelo/seams/MainQueue.hpp"

namespace murmelo {

// Made with std::make_shared. offer() may be called from any thread; the
// receiver runs on the main queue; close() is called there and drops
// whatever still waits: nothing reaches the receiver afterwards.
template <typename T>
class Coalescer : public std::enable_shared_from_this<Coalescer<T>> {
 public:
  using Receiver = std::function<void(const T&)>;
  Coalescer(MainQueue& queue, std::chrono::nanoseconds interval, Receiver receiver)
      : queue_(queue), interval_(interval), receiver_(std::move(receiver)) {}

  void offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      latest_ = std::move(value);
      if (busy_) return;  // handed over when the interval ends
      busy_ = true;
    }
    queue_.post([self = this->shared_from_this()] { self->deliver(); });
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    latest_.reset();
    if (timer_) queue_.cancel(*timer_);
  }

 private:
  void deliver() {
    std::optional<T> next;
    {
      std::lock_guard lock(mutex_);
      timer_.reset();
      if (closed_) return;
      next.swap(latest_);
      if (!next) {
        busy_ = false;  // a quiet interval: the next value goes at once
        return;
      }
      timer_ = queue_.postAfter(interval_, [self = this->shared_from_this()] { self->deliver(); });
    }
    receiver_(*next);
  }

  MainQueue& queue_;
  const std::chrono::nanoseconds interval_;
  Receiver receiver_;
  std::mutex mutex_;
  std::optional<T> latest_;
  bool busy_ = false;  // a value is on its way or an interval runs
  bool closed_ = false;
  std::optional<MainQueue::TimerId> timer_;
};

}  // namespace murmelo
