/*
 * Runs posted jobs and timed jobs one at a time on the thread that calls run or runUntil. Other
 * calls change the queues under mutex_, and post, postAfter and quit also wake the waiting thread.
 * runOne takes one job out under the lock and calls it after unlocking, so a job may itself post,
 * cancel or quit.
 */
#include "murmelo/async/EventLoop.hpp"

namespace murmelo {

EventLoop::~EventLoop() {
  // Jobs dropped here may post others while they are destroyed.
  for (;;) {
    // These locals die at the end of each pass, after the lock is released, so a job's destructor
    // can call post without deadlocking on mutex_.
    std::deque<Job> jobs;
    std::multimap<std::pair<TimePoint, TimerId>, Job> timers;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() && timers_.empty()) break;
      jobs.swap(jobs_);
      timers.swap(timers_);
      timerDue_.clear();
    }
  }
}

void EventLoop::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

MainQueue::TimerId EventLoop::postAfter(std::chrono::nanoseconds delay, Job job) {
  const TimePoint due = std::chrono::steady_clock::now() + delay;
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimer_++;
    // The id in the key keeps timers with equal due times in creation order; timerDue_ lets cancel
    // rebuild the key from the id alone.
    timers_.emplace(std::make_pair(due, id), std::move(job));
    timerDue_.emplace(id, due);
  }
  wake_.notify_all();
  return id;
}

void EventLoop::cancel(TimerId timer) {
  // Declared outside the locked block so that whatever the job captured is destroyed after mutex_
  // is released.
  Job dropped;
  {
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
}

bool EventLoop::runOne(TimePoint deadline) {
  Job job;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quitting_) return false;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        break;
      }
      const TimePoint now = std::chrono::steady_clock::now();
      // Reached only when jobs_ is empty, so posted jobs go ahead of due timers.
      if (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto entry = timers_.begin();
        job = std::move(entry->second);
        timerDue_.erase(entry->first.second);
        timers_.erase(entry);
        break;
      }
      if (now >= deadline) return false;
      TimePoint until = deadline;
      if (!timers_.empty() && timers_.begin()->first.first < until) until = timers_.begin()->first.first;
      if (until == TimePoint::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
    }
  }
  job();
  return true;
}

void EventLoop::run() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = false;
  }
  while (runOne(TimePoint::max())) {
  }
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    quitting_ = false;
  }
  const TimePoint deadline = std::chrono::steady_clock::now() + timeout;
  if (done()) return true;
  while (runOne(deadline)) {
    if (done()) return true;
  }
  // Asked once more because the condition may have become true during the last wait.
  return done();
}

}  // namespace murmelo
