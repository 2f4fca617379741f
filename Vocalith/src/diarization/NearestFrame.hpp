// Frame counts from seconds, for the timeline's records.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace vocalith::detail {

// The nearest whole number (halves away from zero) of a quotient that must be
// finite and fit 64 bits; std::invalid_argument otherwise.
inline std::int64_t nearestFrame(float quotient) {
  if (!std::isfinite(quotient) || std::fabs(quotient) >= 9.2233720368547758e18f) {
    throw std::invalid_argument("frame count out of range");
  }
  return std::llround(quotient);
}

}  // namespace vocalith::detail
