// The stages' "[Profiling] " line on standard error, written with one write(2).
#pragma once

#include <string_view>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith::detail {

// Writes "[Profiling] " + message + "\n" to standard error; a failed write is
// logged at warning level through `fallback` and goes no further.
void writeProfilingLine(std::string_view message, const AppLogger& fallback);

}  // namespace vocalith::detail
