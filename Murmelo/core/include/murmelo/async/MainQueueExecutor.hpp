// The main queue as the executor that resumes coroutines awaiting the
// conversation client's event streams.
#pragma once

#include <functional>
#include <utility>

#include "murmelo/garrul/Executor.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo {

// Thread safety: as the queue's post() (any thread).
class MainQueueExecutor final : public garrul::Executor {
 public:
  explicit MainQueueExecutor(MainQueue& queue) : queue_(queue) {}
  void post(std::function<void()> work) override { queue_.post(std::move(work)); }

 private:
  MainQueue& queue_;
};

}  // namespace murmelo
