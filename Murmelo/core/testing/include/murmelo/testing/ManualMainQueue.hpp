// The main queue of tests: jobs run only when the test says so, and timers
// fire on a FakeClock that moves only when the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/testing/FakeClock.hpp"

namespace murmelo::testing {

// post, postAfter and cancel may be called from any thread; the run
// operations from the test's thread, which acts as the main thread.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(FakeClock& clock) : clock_(clock) {}
  ~ManualMainQueue() override;

  void post(Job job) override;
  TimerId postAfter(std::chrono::nanoseconds delay, Job job) override;
  void cancel(TimerId timer) override;

  // Runs jobs until none is ready (timers fire only when due at the clock's
  // present time). Returns how many ran.
  std::size_t runPending();
  // Moves the clock forward by `by`, firing each timer at its due time (the
  // clock stands there while it and the jobs it leads to run).
  void advance(std::chrono::nanoseconds by);
  // Runs ready jobs, waiting (in real time, up to `timeout`) for jobs that
  // other threads post, until `done()` holds. True when done.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::size_t pendingJobs() const;
  std::size_t pendingTimers() const;
  FakeClock& clock() { return clock_; }

 private:
  bool takeReady(Job& job);

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Job> jobs_;
  std::multimap<std::pair<std::int64_t, TimerId>, Job> timers_;
  std::map<TimerId, std::int64_t> timerDue_;
  TimerId nextTimer_ = 1;
};

}  // namespace murmelo::testing
