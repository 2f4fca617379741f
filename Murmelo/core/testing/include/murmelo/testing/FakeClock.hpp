// A clock that moves only when told to; uptime and the continuous clock move together.
#pragma once

#include <atomic>
#include <chrono>

#include "murmelo/seams/Clock.hpp"

namespace murmelo::testing {

// Thread safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::nanoseconds start = std::chrono::seconds(1000)) : now_(start.count()) {}

  double uptime() const override { return std::chrono::duration<double>(continuous()).count(); }
  std::chrono::nanoseconds continuous() const override { return std::chrono::nanoseconds(now_.load()); }

  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  void set(std::chrono::nanoseconds to) { now_ = to.count(); }
  void setUptime(double seconds) {
    set(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace murmelo::testing
