// A manual queue: the executor of the tests' awaiting consumers. Work posted from any thread waits
// until the test runs it on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "murmelo/garrul/Executor.hpp"

namespace murmelo::garrul::testing {

// Thread safety: post() from any thread; the run functions from the test's thread.
class ManualQueue final : public Executor {
 public:
  void post(std::function<void()> work) override;
  // Runs what is queued now; the number of items run.
  std::size_t runPending();
  // Runs items as they come until `done()` holds or the deadline passes; true when it held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> work_;
};

}  // namespace murmelo::garrul::testing
