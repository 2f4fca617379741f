// The threads that ran parts of a job, for tests of how a job spreads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace mlrt::detail {

class JoinedThreads {
 public:
  // Notes the calling thread, then holds it until a second thread has joined
  // (or ten seconds from the first call have passed): a loaded machine that
  // wakes its workers late cannot make a job look single-threaded.
  void join() {
    {
      const std::lock_guard lock(mutex_);
      if (threads_.empty()) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      threads_.insert(std::this_thread::get_id());
    }
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (threads_.size() > 1 || std::chrono::steady_clock::now() > deadline_) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace mlrt::detail
