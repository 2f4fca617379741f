#include "support/ManualQueue.hpp"

namespace murmelo::garrul::testing {

void ManualQueue::post(std::function<void()> work) {
  // Signalled under the lock: the test may destroy the queue as soon as it has run the work.
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  posted_.notify_all();
}

std::size_t ManualQueue::runPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(work_);
  }
  for (auto& w : batch) w();
  return batch.size();
}

bool ManualQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, deadline, [&] { return !work_.empty(); })) return done();
    }
    runPending();
  }
  return true;
}

std::size_t ManualQueue::size() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

}  // namespace murmelo::garrul::testing
