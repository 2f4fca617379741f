// A main queue run by the calling thread, with timers on the monotonic clock:
// the main loop of the developer tools (the app itself runs Qt's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "murmelo/seams/MainQueue.hpp"

namespace murmelo {

// post, postAfter, cancel and quit may be called from any thread; run and
// runUntil on the one thread that acts as the main thread.
class EventLoop final : public MainQueue {
 public:
  EventLoop() = default;
  ~EventLoop() override;

  void post(Job job) override;
  TimerId postAfter(std::chrono::nanoseconds delay, Job job) override;
  void cancel(TimerId timer) override;

  // Runs jobs and timers until quit() is called.
  void run();
  void quit();
  // Runs jobs and timers until `done()` holds (checked after each job) or
  // `timeout` has passed. True when done.
  bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One job ready or due by `deadline`, or none.
  bool runOne(TimePoint deadline);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::multimap<std::pair<TimePoint, TimerId>, Job> timers_;
  std::map<TimerId, TimePoint> timerDue_;
  TimerId nextTimer_ = 1;
  bool quitting_ = false;
};

}  // namespace murmelo
