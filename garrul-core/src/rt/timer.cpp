/*
 * Suspends a coroutine for a time by means of a timer on the pool's asio context.
 */
#include "garrul/core/rt/timer.hpp"

#include <asio/steady_timer.hpp>
#include <memory>

#include "rt/io.hpp"

namespace garrul::core::rt {

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Executor* ex = &current_executor();
  auto timer = std::make_shared<asio::steady_timer>(detail::io_context(), d_);
  // The handler holds the timer, whose destruction would cancel the wait, and sends the coroutine
  // back to the executor it was suspended on.
  timer->async_wait([timer, h, ex](const std::error_code&) { ex->post(h); });
}

}  // namespace garrul::core::rt
