// The main thread's queue: application state changes only in jobs that run
// here. The app runs it on Qt's event loop; tests run a manual queue with a
// fake clock; the developer tools run murmelo::EventLoop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace murmelo {

// Every operation may be called from any thread.
class MainQueue {
 public:
  using Job = std::function<void()>;
  using TimerId = std::uint64_t;

  virtual ~MainQueue() = default;

  // Runs `job` on the main thread after every job posted before it.
  virtual void post(Job job) = 0;
  // Runs `job` on the main thread once `delay` has passed on the continuous clock.
  virtual TimerId postAfter(std::chrono::nanoseconds delay, Job job) = 0;
  // A timer that has not fired yet never will; a fired or unknown one is ignored.
  virtual void cancel(TimerId timer) = 0;
};

}  // namespace murmelo
