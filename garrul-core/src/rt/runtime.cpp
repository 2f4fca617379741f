#include "garrul/core/rt/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "garrul/core/rt/task.hpp"
#include "rt/io.hpp"

namespace garrul::core::rt {
namespace {

thread_local Executor* tl_executor = nullptr;
thread_local bool tl_in_runtime = false;
thread_local bool tl_worker = false;

class Pool final : public Executor {
 public:
  explicit Pool(std::size_t threads) : guard_(asio::make_work_guard(io_)) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
      }
    } catch (...) {
      guard_.reset();
      io_.stop();
      for (auto& t : threads_) t.join();
      throw;
    }
  }
  // The pool lives until the process ends; its threads are detached so that
  // exit does not wait for them.
  ~Pool() override = default;

  void post(std::coroutine_handle<> h) override {
    asio::post(io_, [h] { h.resume(); });
  }
  void execute(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

  asio::io_context& io() { return io_; }
  std::size_t size() const { return threads_.size(); }
  void detach_all() {
    for (auto& t : threads_) t.detach();
  }

 private:
  void run() {
    // Writes to a child's pipe whose reader has gone must fail with EPIPE,
    // never end the host process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tl_executor = this;
    tl_in_runtime = true;
    tl_worker = true;
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler threw; the pool keeps serving the others. A thread ended by the program
        // (pthread_exit inside a callback) is let go.
        detail::rethrow_if_thread_exit();
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

std::mutex g_mutex;
Pool* g_pool = nullptr;  // never destroyed: worker threads may outlive static destruction

Pool& pool() {
  std::lock_guard lock(g_mutex);
  if (!g_pool) {
    const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    try {
      auto p = std::make_unique<Pool>(n);
      p->detach_all();
      g_pool = p.release();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot create the task runtime: ") + e.what());
    }
  }
  return *g_pool;
}

}  // namespace

Executor& runtime() { return pool(); }

std::size_t worker_count() { return pool().size(); }

Executor& current_executor() {
  if (tl_executor) return *tl_executor;
  return pool();
}

bool in_runtime() { return tl_in_runtime; }

bool on_worker_thread() noexcept { return tl_worker; }

void ResumeOnPool::await_suspend(std::coroutine_handle<> h) { pool().post(h); }

namespace detail {

asio::io_context& io_context() { return pool().io(); }

// Runs the coroutines of one blocking call on the calling thread. Any thread may queue work
// (execute, post, finish); only the blocked caller runs it.
class LocalLoop final : public Executor {
 public:
  void post(std::coroutine_handle<> h) override {
    execute([h] { h.resume(); });
  }
  void execute(std::function<void()> fn) override {
    // Signalled under the lock: the blocked caller may return and destroy the loop as soon as it
    // sees the job, so a worker must be done with the loop by then.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_one();
  }
  // Waits for whoever still holds the lock (a notifier on its way out) before the loop goes.
  ~LocalLoop() override { std::lock_guard lock(mutex_); }

  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
};

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Only an ending thread gets here (the bodies below catch everything else): let it go on.
    void unhandled_exception() { throw; }
  };
  std::coroutine_handle<promise_type> handle;
};

void log_escaped_exception(std::exception_ptr e);

Detached run_detached(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    rethrow_if_thread_exit();
    log_escaped_exception(std::current_exception());
  }
}

Detached run_blocking(Task<void> task, LocalLoop& loop, std::exception_ptr& error) {
  try {
    co_await std::move(task);
  } catch (...) {
    rethrow_if_thread_exit();
    error = std::current_exception();
  }
  loop.finish();
}

void block_on_void(Task<void> task) {
  if (tl_in_runtime) {
    throw std::logic_error(
        "cannot start a runtime from within a runtime: a blocking call was made on a thread that drives "
        "asynchronous tasks");
  }
  LocalLoop loop;
  std::exception_ptr error;
  tl_executor = &loop;
  tl_in_runtime = true;
  struct Reset {
    ~Reset() {
      tl_executor = nullptr;
      tl_in_runtime = false;
    }
  } reset;
  loop.post(std::coroutine_handle<>(run_blocking(std::move(task), loop, error).handle));
  loop.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

void spawn(Task<void> task) { pool().post(std::coroutine_handle<>(detail::run_detached(std::move(task)).handle)); }

void spawn_on(Executor& executor, Task<void> task) {
  executor.post(std::coroutine_handle<>(detail::run_detached(std::move(task)).handle));
}

}  // namespace garrul::core::rt
