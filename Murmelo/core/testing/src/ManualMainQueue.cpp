/*
 * A main queue that runs jobs only when the test asks, on the calling thread, with timers that
 * follow a clock set by hand. Posted jobs run in order and go before due timers. advance() moves
 * the clock from timer to timer, while runUntil() leaves it alone and waits in real time for other
 * threads to post.
 */
#include "murmelo/testing/ManualMainQueue.hpp"

namespace murmelo::testing {

ManualMainQueue::~ManualMainQueue() {
  // Dropped jobs may post others while they are destroyed.
  for (;;) {
    // Declared outside the locked block, so the jobs are destroyed after the mutex is free; a
    // post() from a job's destructor would otherwise block on it.
    std::deque<Job> jobs;
    std::multimap<std::pair<std::int64_t, TimerId>, Job> timers;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() && timers_.empty()) break;
      jobs.swap(jobs_);
      timers.swap(timers_);
      timerDue_.clear();
    }
  }
}

void ManualMainQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  posted_.notify_all();
}

MainQueue::TimerId ManualMainQueue::postAfter(std::chrono::nanoseconds delay, Job job) {
  std::lock_guard lock(mutex_);
  const TimerId id = nextTimer_++;
  const std::int64_t due = (clock_.continuous() + delay).count();
  // The id in the key makes timers with the same due time run in the order they were made.
  timers_.emplace(std::make_pair(due, id), std::move(job));
  timerDue_.emplace(id, due);
  return id;
}

void ManualMainQueue::cancel(TimerId timer) {
  // Declared before the lock, so the job is destroyed after the unlock and may call the queue from
  // its destructor.
  Job dropped;
  std::lock_guard lock(mutex_);
  const auto due = timerDue_.find(timer);
  if (due == timerDue_.end()) return;
  const auto entry = timers_.find(std::make_pair(due->second, timer));
  if (entry != timers_.end()) {
    dropped = std::move(entry->second);
    timers_.erase(entry);
  }
  timerDue_.erase(due);
}

bool ManualMainQueue::takeReady(Job& job) {
  std::lock_guard lock(mutex_);
  if (!jobs_.empty()) {
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }
  if (!timers_.empty() && timers_.begin()->first.first <= clock_.continuous().count()) {
    auto entry = timers_.begin();
    job = std::move(entry->second);
    // Must come before the erase below, which ends the entry this key is read from.
    timerDue_.erase(entry->first.second);
    timers_.erase(entry);
    return true;
  }
  return false;
}

std::size_t ManualMainQueue::runPending() {
  std::size_t count = 0;
  Job job;
  while (takeReady(job)) {
    // Empties job before the call, so the next takeReady() overwrites a null and destroys no job
    // under the mutex.
    std::exchange(job, nullptr)();
    ++count;
  }
  return count;
}

void ManualMainQueue::advance(std::chrono::nanoseconds by) {
  const std::int64_t target = (clock_.continuous() + by).count();
  runPending();
  for (;;) {
    std::int64_t due = 0;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      due = timers_.begin()->first.first;
    }
    // Stops at each due time, so a job sees its own time and its new timers still count: with a
    // timer that renews itself every 2 s, advancing by 6 s runs it at 2, 4 and 6. The check keeps
    // an overdue timer from turning the clock back.
    if (due > clock_.continuous().count()) clock_.set(std::chrono::nanoseconds(due));
    runPending();
  }
  if (target > clock_.continuous().count()) clock_.set(std::chrono::nanoseconds(target));
  runPending();
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Only a posted job ends this wait early; a condition that changes without one is noticed at
    // the timeout.
    if (!posted_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) {
      // runPending() takes the same mutex.
      lock.unlock();
      runPending();
      return done();
    }
  }
}

std::size_t ManualMainQueue::pendingJobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t ManualMainQueue::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace murmelo::testing
