// Internal: a cancellation token that a timer sets, so that "whichever comes first" between a
// time limit and another token or lock is one select over two tokens.
#pragma once

#include <chrono>

#include "garrul/core/rt/cancellation.hpp"

namespace garrul::core::util {

// Sets the returned token once `duration` has passed. The timer holds only the token; it is not
// stopped early (an expiry nobody waits for any more is harmless).
rt::CancellationToken deadline_token(std::chrono::steady_clock::duration duration);

// Sleeps for `duration` unless `token` is set first; true when the token won. Neither side is
// preferred when both are ready.
rt::Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration duration, rt::CancellationToken token);

}  // namespace garrul::core::util
