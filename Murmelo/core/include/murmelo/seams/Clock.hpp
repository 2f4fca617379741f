// The two clocks of the app: system uptime (the hot key's debounce, the audio
// threads' log throttle, the handle's edges) and the continuous clock (sleeps).
#pragma once

#include <chrono>

namespace murmelo {

// Thread safe: may be read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since boot, not counting time asleep.
  virtual double uptime() const = 0;
  // Time since boot, counting time asleep.
  virtual std::chrono::nanoseconds continuous() const = 0;
};

// The machine's clocks (CLOCK_MONOTONIC and CLOCK_BOOTTIME).
class SystemClock final : public Clock {
 public:
  double uptime() const override;
  std::chrono::nanoseconds continuous() const override;
  static SystemClock& shared();
};

}  // namespace murmelo
