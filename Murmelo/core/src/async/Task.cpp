#include "murmelo/async/Task.hpp"

#include "murmelo/foundation/ErrorText.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace detail {

TaskState::~TaskState() {
  // A task that can no longer be resumed (its queue dropped the job that
  // would have) frees its frame here.
  if (root) std::exchange(root, {}).destroy();
}

void TaskState::finish() {
  done = true;
  for (auto& waiter : std::exchange(waiters, {})) queue.post(std::move(waiter));
}

void finishRoot(std::coroutine_handle<> frame, TaskState* task, std::exception_ptr error) noexcept {
  // Whoever resumed the task holds it, so `task` outlives this call.
  task->root = {};
  frame.destroy();
  if (error) {
    unilog::write("com.kelvra.murmelo", "task", unilog::Level::Error,
                  "task ended with an error: " + localizedDescription(error));
  }
  task->finish();
}

void SleepAwaiter::arm(TaskState& task, std::coroutine_handle<> h) {
  wake = std::make_shared<Wake>();
  MainQueue& queue = task.queue;
  auto resume = [self = task.shared_from_this(), h, wake = wake] {
    if (wake->resumed) return;
    wake->resumed = true;
    h.resume();
  };
  wake->timer = queue.postAfter(delay, resume);
  // The callback holds the task weakly: it lives in the task's own frame.
  onStop.emplace(task.stop.get_token(), std::function<void()>([weak = task.weak_from_this(), h, wake = wake, &queue] {
                   auto self = weak.lock();
                   if (!self) return;
                   queue.cancel(wake->timer);
                   queue.post([self = std::move(self), h, wake] {
                     if (wake->resumed) return;
                     wake->resumed = true;
                     h.resume();
                   });
                 }));
}

}  // namespace detail

void TaskHandle::onDone(std::function<void()> callback) const {
  if (!state_) return;
  if (state_->done) {
    state_->queue.post(std::move(callback));
  } else {
    state_->waiters.push_back(std::move(callback));
  }
}

void TaskSignal::set() {
  if (state_->set) return;
  state_->set = true;
  for (auto& [queue, resume] : std::exchange(state_->waiters, {})) queue->post(std::move(resume));
}

TaskHandle spawn(MainQueue& queue, Async<void> body) {
  auto state = std::make_shared<detail::TaskState>(queue);
  auto frame = body.release();
  frame.promise().task = state.get();
  state->root = frame;
  queue.post([state] {
    if (state->root) state->root.resume();
  });
  return TaskHandle(std::move(state));
}

}  // namespace murmelo
