// Timers of the pool.
//
// Thread safety: each awaiter belongs to the one task that awaits it.
#pragma once

#include <chrono>
#include <coroutine>

namespace garrul::core::rt {

class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::steady_clock::duration d) noexcept : d_(d) {}
  bool await_ready() const noexcept { return d_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  std::chrono::steady_clock::duration d_;
};

// co_await sleep_for(100ms): resumes after at least that long.
inline SleepAwaiter sleep_for(std::chrono::steady_clock::duration d) { return SleepAwaiter(d); }

}  // namespace garrul::core::rt
