// The main queue on Qt's event loop: jobs and timers run on the thread of
// the application object, between the loop's other events (so the loop
// keeps serving clipboard requests while a timer waits).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "murmelo/seams/MainQueue.hpp"

class QObject;

namespace murmelo::platform {

// Create it on the main thread once the Qt application object exists.
// post, postAfter and cancel may then be called from any thread.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(Job job) override;
  TimerId postAfter(std::chrono::nanoseconds delay, Job job) override;
  void cancel(TimerId timer) override;

 private:
  struct State;
  class Receiver;
  std::shared_ptr<State> state_;
  std::unique_ptr<QObject> context_;
};

}  // namespace murmelo::platform
