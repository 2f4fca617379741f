// Records the media operations in the order they ran, and on which thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murmelo/seams/MediaPlaybackController.hpp"

namespace murmelo::testing {

// Thread safe.
class FakeMediaPlaybackController final : public MediaPlaybackController {
 public:
  void pauseIfPlaying() override { record("pause"); }
  void resumeIfPaused() override { record("resume"); }

  // Waits (real time) until `count` operations have run; returns them.
  std::vector<std::string> waitForCalls(std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

}  // namespace murmelo::testing
