// Reads one stream of event texts inside a main-queue task. The stream is
// given up (which cancels its turn in the core) when the task is cancelled,
// and when no text has come for the stall bound.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "murmelo/async/Task.hpp"
#include "murmelo/garrul/EventStreams.hpp"
#include "murmelo/garrul/Executor.hpp"

namespace murmelo::prompt_detail {

// Main thread only, inside the task it was made for.
class EventReader {
 public:
  // A zero bound: no stall bound.
  EventReader(garrul::RawEventStream stream, MainQueue& queue, garrul::Executor& executor, const TaskHandle& task,
              std::chrono::nanoseconds stallBound);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  class Next {
   public:
    explicit Next(EventReader& reader) : reader_(reader), inner_(reader.stream_, reader.executor_) {}
    bool await_ready() const noexcept { return inner_.await_ready(); }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      if (!inner_.await_suspend(handle)) return false;
      // Resumed only in a later main-queue job, so this runs first. The task
      // stays alive while the stream can still resume it.
      keep_ = detail::taskOf(handle).shared_from_this();
      reader_.arm();
      return true;
    }
    std::optional<std::string> await_resume() {
      reader_.disarm();
      keep_.reset();
      return inner_.await_resume();
    }

   private:
    EventReader& reader_;
    garrul::RawEventStream::NextAwaiter inner_;
    std::shared_ptr<detail::TaskState> keep_;
  };

  // co_await reader.next(): the next text, or none once the stream has ended.
  Next next() { return Next(*this); }
  // Whether the stall bound gave the stream up.
  bool stalled() const { return shared_->stalled; }

 private:
  struct Shared {
    bool stalled = false;  // main thread only
    garrul::RawEventStream::Canceller canceller;
  };
  void arm();
  void disarm();

  garrul::RawEventStream stream_;
  MainQueue& queue_;
  garrul::Executor& executor_;
  std::chrono::nanoseconds stallBound_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  MainQueue::TimerId timer_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

}  // namespace murmelo::prompt_detail
