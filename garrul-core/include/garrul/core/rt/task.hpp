// Task<T>: the core's coroutine type, and how tasks are started.
//
// A Task is lazy: nothing runs until it is awaited, spawned or blocked on.
// Awaiting a task runs it inline on the awaiting coroutine's executor. A task
// that completes without suspending hands its value straight back, so a loop
// over such tasks never grows the stack (which symmetric transfer alone does
// not promise when the compiler cannot make the transfer a tail call).
//
// Thread safety: a task is owned and awaited by one coroutine; it may finish on another thread
// than the one that awaits it (the hand-over is atomic).
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "garrul/core/rt/executor.hpp"

namespace garrul::core::rt {

template <class T = void>
class Task;

namespace detail {

// Called inside a handler of every exception: goes on unwinding when what is being handled is
// the end of the thread itself (pthread_exit, which a host may call on a thread that calls into
// it while it shuts down). Stopping that unwinding aborts the process. It is no C++ exception,
// so there is no exception object to point to.
inline void rethrow_if_thread_exit() {
  if (!std::current_exception()) throw;
}

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // Set by whichever comes second: the task finishing, or the awaiting
  // coroutine having suspended. The second one resumes the awaiting side.
  std::atomic<bool> rendezvous{false};

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.rendezvous.exchange(true, std::memory_order_acq_rel) && p.continuation) return p.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  // An ending thread unwinds on into whoever resumed the task; every other failure is kept for
  // the awaiting side.
  void unhandled_exception() {
    rethrow_if_thread_exit();
    error = std::current_exception();
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return false; }
  // Not noexcept: a thread that ends inside the task unwinds through here.
  bool await_suspend(std::coroutine_handle<> awaiting) {
    auto& p = h_.promise();
    p.continuation = awaiting;
    h_.resume();
    // True: the task is still running and will resume us when it finishes.
    return !p.rendezvous.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return h_.promise().take(); }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

void block_on_void(Task<void> task);
}  // namespace detail

// Starts a task on the process-wide pool and forgets it. An exception that
// escapes the task is logged and dropped.
void spawn(Task<void> task);

// Starts a task on the given executor and forgets it. On a blocking call's
// own executor the task must finish before the blocked-on task does.
void spawn_on(Executor& executor, Task<void> task);

// Runs a task on the calling thread until it completes and returns its value
// (or rethrows its exception). What the task spawns runs on the pool. Refused
// with std::logic_error on a thread that already drives tasks (a pool worker,
// or a thread inside another block_on): it would deadlock.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void([](Task<T> t, std::optional<T>& slot) -> Task<void> { slot.emplace(co_await std::move(t)); }(
                                                                    std::move(task), out));
    return std::move(*out);
  }
}

// Lets the executor run whatever else is queued, then resumes.
struct Yield {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { current_executor().post(h); }
  void await_resume() const noexcept {}
};
inline Yield yield() noexcept { return {}; }

// Moves the awaiting coroutine onto the pool (a no-op hop when already there).
struct ResumeOnPool {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
};

}  // namespace garrul::core::rt
