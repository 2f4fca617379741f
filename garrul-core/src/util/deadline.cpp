/*
 * Races a caller's token against one that a timer sets.
 */
#include "util/deadline.hpp"

#include <asio/steady_timer.hpp>
#include <memory>

#include "rt/io.hpp"

namespace garrul::core::util {

rt::CancellationToken deadline_token(std::chrono::steady_clock::duration duration) {
  rt::CancellationToken token;
  auto timer = std::make_shared<asio::steady_timer>(rt::detail::io_context(), duration);
  // The handler's copy of `timer` keeps it alive; destroyed earlier, it would abort the wait and
  // set the token at once.
  timer->async_wait([timer, token](const std::error_code&) { token.cancel(); });
  return token;
}

rt::Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration duration, rt::CancellationToken token) {
  rt::CancellationToken expired = deadline_token(duration);
  // Index 0 is the caller's token.
  const int first = co_await rt::first_cancelled(token, expired);
  co_return first == 0;
}

}  // namespace garrul::core::util
