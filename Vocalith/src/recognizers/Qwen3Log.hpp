// The Qwen3 components write straight to the process log under the
// subsystem "Vocalith", in printf-style texts, and never to standard error.
#pragma once

#include <chrono>

#include "unilog/Log.hpp"

namespace vocalith::recognizers {

// "Vocalith" and the component's category.
unilog::Logger qwen3Logger(const char* category);

// One entry of the printf-style text, unless the level is off.
void logf(const unilog::Logger& logger, unilog::Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Seconds since a point of the steady clock.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vocalith::recognizers
