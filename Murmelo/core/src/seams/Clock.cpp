/*
 * Reads two kernel clocks as nanoseconds; uptime() stands still while the machine is suspended and
 * continuous() counts that time too, so their readings must not be mixed.
 */
#include "murmelo/seams/Clock.hpp"

#include <time.h>

namespace murmelo {

namespace {
std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

double SystemClock::uptime() const { return std::chrono::duration<double>(read(CLOCK_MONOTONIC)).count(); }

std::chrono::nanoseconds SystemClock::continuous() const { return read(CLOCK_BOOTTIME); }

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

}  // namespace murmelo
