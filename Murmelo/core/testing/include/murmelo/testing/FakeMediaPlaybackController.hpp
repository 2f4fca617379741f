// Records the media operations in the order they ran, and on which thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murmelo/seams/MediaPlaybackController.hpp"

namespace murmelo::testing {

// Thread safe.
class FakeMediaPlaybackController final : public MediaPlaybackController {
 public:
  void pauseIfPlaying(std::stop_token recordingEnded) override {
    if (beforePause) beforePause();
    {
      std::lock_guard lock(mutex_);
      lateness_.push_back(recordingEnded.stop_requested());
    }
    record("pause");
  }
  void resumeIfPaused() override { record("resume"); }

  // Waits (real time) until `count` operations have run; returns them.
  std::vector<std::string> waitForCalls(std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs on the media queue at the start of each pause (a test holds the
  // queue there).
  std::function<void()> beforePause;

  // For each pause that ran: whether the recording it was for had already
  // ended by then (a real controller then does nothing).
  std::vector<bool> pausesAfterTheEnd() {
    std::lock_guard lock(mutex_);
    return lateness_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Forgets what ran (a test of many rounds keeps nothing of the last).
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    threads_.clear();
    lateness_.clear();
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
  std::vector<bool> lateness_;
};

}  // namespace murmelo::testing
