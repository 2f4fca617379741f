// Internal: the pool's asio context, for timers and descriptors in the core's
// own sources. Never include this from a public header.
#pragma once

#include <asio/io_context.hpp>
#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include "garrul/core/rt/executor.hpp"

namespace garrul::core::rt::detail {

asio::io_context& io_context();

// Awaits a callback-style operation: `start(done)` begins it and `done(value)`
// is called exactly once, from any thread (even from inside `start`). The
// awaiting coroutine resumes on its own executor with the value.
template <class R>
class CallbackAwaiter {
 public:
  using Start = std::function<void(std::function<void(R)>)>;
  explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    Executor* ex = &current_executor();
    // Move out first: `done` may resume the coroutine, which frees this object.
    Start start = std::move(start_);
    start([this, h, ex](R value) {
      result_.emplace(std::move(value));
      ex->post(h);
    });
  }
  R await_resume() { return std::move(*result_); }

 private:
  Start start_;
  std::optional<R> result_;
};

}  // namespace garrul::core::rt::detail
