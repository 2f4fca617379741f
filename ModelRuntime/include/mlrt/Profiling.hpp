// Process-wide counters of the time spent inside matrix products, for
// benchmarks that split a prediction's time into BLAS and the rest.
#pragma once

#include <cstdint>

namespace mlrt::profiling {

void setEnabled(bool enabled);
bool isEnabled();
// Nanoseconds spent in BLAS calls since the last reset (counted while enabled).
std::uint64_t blasNanoseconds();
std::uint64_t blasCalls();
void reset();

}  // namespace mlrt::profiling
