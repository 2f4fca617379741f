// The seeded noise generator of every PocketTTS generation path: xoshiro256**
// seeded with four SplitMix64 outputs, and Lemire's bounded draws. A plain
// value: one thread at a time uses a generator.
#pragma once

#include <array>
#include <cstdint>

namespace vocalith {

class SeededRNG {
 public:
  explicit SeededRNG(std::uint64_t seed);

  // A seed of 64 bits from the system's secure random source (getrandom(2)).
  static std::uint64_t secureSeed();

  std::uint64_t next();
  // A value below `upperBound` (not 0), unbiased.
  std::uint32_t next(std::uint32_t upperBound);

  const std::array<std::uint64_t, 4>& state() const { return state_; }

 private:
  std::array<std::uint64_t, 4> state_;
};

}  // namespace vocalith
