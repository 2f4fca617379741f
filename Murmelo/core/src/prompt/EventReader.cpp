/*
 * Gives a stream up through one canceller for two causes: the task's stop token, or a single wait
 * that outlasts the stall bound. The timer covers one wait at a time, armed on suspension and
 * disarmed on resumption.
 */
#include "prompt/EventReader.hpp"

namespace murmelo::prompt_detail {

EventReader::EventReader(garrul::RawEventStream stream, MainQueue& queue, garrul::Executor& executor,
                         const TaskHandle& task, std::chrono::nanoseconds stallBound)
    : stream_(std::move(stream)), queue_(queue), executor_(executor), stallBound_(stallBound) {
  shared_->canceller = stream_.canceller();
  // Runs at once when the task is already cancelled, else on the thread that cancels it.
  onCancel_.emplace(task.stopToken(), std::function<void()>([canceller = shared_->canceller] { canceller.cancel(); }));
}

EventReader::~EventReader() {
  onCancel_.reset();
  disarm();
}

void EventReader::arm() {
  if (stallBound_ <= std::chrono::nanoseconds::zero()) return;
  // The job holds the shared state and not the reader, so it does not depend on the reader's
  // lifetime.
  timer_ = queue_.postAfter(stallBound_, [shared = shared_] {
    shared->stalled = true;
    shared->canceller.cancel();
  });
}

void EventReader::disarm() {
  if (timer_ != 0) queue_.cancel(std::exchange(timer_, 0));
}

}  // namespace murmelo::prompt_detail
