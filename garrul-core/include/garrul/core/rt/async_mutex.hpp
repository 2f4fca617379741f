// An asynchronous, first-come-first-served mutex: a waiting task suspends
// instead of blocking its thread, and unlock hands the lock directly to the
// longest waiter, so nobody can barge in ahead of it.
//
// Thread safety: a shared mutex may be locked and unlocked from any threads and tasks at once; a
// guard is released by whoever holds it. The mutex must outlive its guards and waiters.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/rt/wait.hpp"

namespace garrul::core::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex& m) noexcept : m_(m), inner_(m.sel_) {}
    bool await_ready() { return inner_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
    Guard await_resume() noexcept { return Guard(&m_); }

   private:
    AsyncMutex& m_;
    detail::SingleAwaiter inner_;
  };

  AsyncMutex() : sel_(*this) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await m.lock() gives a Guard that unlocks when it goes.
  LockAwaiter lock() { return LockAwaiter(*this); }
  std::optional<Guard> try_lock();

  // The lock, or nothing when the token is set first. When both are ready at
  // once, either may win (random choice).
  Task<std::optional<Guard>> lock_unless_cancelled(CancellationToken token);

  bool is_locked() const;

 private:
  friend class Guard;
  struct Sel final : detail::Selectable {
    explicit Sel(AsyncMutex& m) : m(m) {}
    bool try_take() override;
    bool enqueue_or_take(detail::WaitNode& node) override;
    bool dequeue(detail::WaitNode& node) override;
    void give_back() override { m.unlock(); }
    AsyncMutex& m;
  };

  void unlock() noexcept;

  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
  Sel sel_;
};

}  // namespace garrul::core::rt
