// Tasks on the main queue, written as C++20 coroutines.
//
//   Async<T>    a coroutine that runs when awaited, in the awaiting task
//               (like calling an asynchronous function);
//   spawn       starts an Async<void> as a new task in a later main-queue
//               job and returns its TaskHandle;
//   TaskHandle  cancels a task (a stop request its code checks), tells
//               whether it has ended, and lets others wait for its end.
//
// Inside a task: `co_await sleepFor(d)` resumes after `d` on the continuous
// clock (or at once when the task is cancelled); `co_await offload(queue, f)`
// runs `f` on a worker queue and resumes on the main queue with its result or
// error; `co_await currentTask()` gives the task's own handle.
//
// A task keeps itself alive while anything will resume it (a posted job, a
// timer, a worker); its coroutine frame, and what the frame holds, is freed
// as soon as the task ends. Tasks run only on the main thread; TaskHandle's
// cancel, isCancelled and stopToken may be used from any thread. References
// that a task's coroutines take as parameters must outlive the task.
//
// g++ 12 destroys some temporaries of a co_await operand twice: a lambda
// converted to a std::function argument, or a lambda whose init-capture
// moves a coroutine parameter. Build such callables (and the Async they are
// passed to) as named locals before the co_await:
//   std::function<void()> f = [...] {...};
//   Async<void> step = doSomething(std::move(f));
//   co_await std::move(step);
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo {

template <typename T = void>
class Async;
class TaskHandle;

namespace detail {

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  explicit TaskState(MainQueue& q) : queue(q) {}
  ~TaskState();
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  // Marks the task ended and wakes everyone waiting for it.
  void finish();

  MainQueue& queue;
  std::stop_source stop;
  std::coroutine_handle<> root;  // the task's outermost coroutine, until it ends
  bool done = false;
  std::vector<std::function<void()>> waiters;  // posted once done
};

struct PromiseBase {
  TaskState* task = nullptr;
  std::coroutine_handle<> continuation;  // the awaiting coroutine; none for a task's root
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Frees the root coroutine's frame, logs an error that escaped the task and
// ends the task.
void finishRoot(std::coroutine_handle<> frame, TaskState* task, std::exception_ptr error) noexcept;

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    PromiseBase& promise = h.promise();
    if (promise.continuation) return promise.continuation;
    finishRoot(h, promise.task, std::move(promise.error));
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <typename T>
struct AsyncPromise : PromiseBase {
  std::optional<T> value;
  template <typename U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct AsyncPromise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {}
};

template <typename P>
TaskState& taskOf(std::coroutine_handle<P> h) {
  return *h.promise().task;
}

}  // namespace detail

template <typename T>
class [[nodiscard]] Async {
 public:
  struct promise_type : detail::AsyncPromise<T> {
    Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Async() {
    if (handle_) handle_.destroy();
  }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().task = parent.promise().task;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() {
      auto& promise = child.promise();
      if (promise.error) std::rethrow_exception(promise.error);
      return promise.take();
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

  // Hands the frame over (used by spawn).
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Async(Handle handle) : handle_(handle) {}
  Handle handle_;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return static_cast<bool>(state_); }
  // Asks the task to stop; its code decides where (sleeps end at once).
  void cancel() const {
    if (state_) state_->stop.request_stop();
  }
  bool isCancelled() const { return state_ && state_->stop.stop_requested(); }
  std::stop_token stopToken() const { return state_ ? state_->stop.get_token() : std::stop_token(); }
  // Main thread only.
  bool isDone() const { return !state_ || state_->done; }
  // Main thread only: `callback` runs in a main-queue job once the task has ended.
  void onDone(std::function<void()> callback) const;

  struct JoinAwaiter {
    std::shared_ptr<detail::TaskState> target;
    bool await_ready() const noexcept { return !target || target->done; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
      target->waiters.push_back([self = detail::taskOf(h).shared_from_this(), h] { h.resume(); });
    }
    void await_resume() const noexcept {}
  };
  // co_await handle.join(): resumes once the task has ended.
  JoinAwaiter join() const { return JoinAwaiter{state_}; }

  friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` as a new task in a later job of `queue`.
TaskHandle spawn(MainQueue& queue, Async<void> body);

struct TaskSignalState {
  bool set = false;
  std::vector<std::pair<MainQueue*, std::function<void()>>> waiters;
};

// A one-shot signal that tasks can wait for. Main thread only; copies share
// the signal.
class TaskSignal {
 public:
  bool isSet() const { return state_->set; }
  // Wakes every waiter (each in a later job); later waits pass at once.
  void set();

  struct WaitAwaiter {
    std::shared_ptr<TaskSignalState> signal;
    bool await_ready() const noexcept { return signal->set; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
      detail::TaskState& task = *h.promise().task;
      signal->waiters.emplace_back(&task.queue, [self = task.shared_from_this(), h] { h.resume(); });
    }
    void await_resume() const noexcept {}
  };
  WaitAwaiter wait() const { return WaitAwaiter{state_}; }

 private:
  std::shared_ptr<TaskSignalState> state_ = std::make_shared<TaskSignalState>();
};

namespace detail {

struct CurrentTaskAwaiter {
  std::shared_ptr<TaskState> state;
  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    state = taskOf(h).shared_from_this();
    return false;  // never suspends
  }
  TaskHandle await_resume() noexcept { return TaskHandle(std::move(state)); }
};

struct SleepAwaiter {
  struct Wake {
    bool resumed = false;  // main thread only
    std::atomic<MainQueue::TimerId> timer{0};
  };
  std::chrono::nanoseconds delay;
  std::shared_ptr<Wake> wake;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    arm(taskOf(h), h);
  }
  void await_resume() noexcept { onStop.reset(); }
  void arm(TaskState& task, std::coroutine_handle<> h);
};

template <typename R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <typename F, typename R>
struct OffloadAwaiter {
  SerialQueue& worker;
  F fn;
  Outcome<R> outcome;

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The task stays alive until the result is back on the main queue, so
    // this awaiter (in its frame) does too.
    worker.post([this, self = taskOf(h).shared_from_this(), h]() mutable {
      outcome.run(fn);
      MainQueue& queue = self->queue;
      queue.post([self = std::move(self), h] { h.resume(); });
    });
  }
  R await_resume() { return outcome.take(); }
};

}  // namespace detail

// The handle of the task that awaits it.
inline detail::CurrentTaskAwaiter currentTask() { return {}; }

// Resumes after `delay` on the continuous clock, or at once (in a later job)
// when the task is cancelled.
inline detail::SleepAwaiter sleepFor(std::chrono::nanoseconds delay) { return detail::SleepAwaiter{delay, {}, {}}; }

// Runs `fn` on `worker` and resumes on the main queue with its result, or
// rethrows its error.
template <typename F>
auto offload(SerialQueue& worker, F fn) {
  using R = std::invoke_result_t<F&>;
  return detail::OffloadAwaiter<F, R>{worker, std::move(fn), {}};
}

}  // namespace murmelo
