/*
 * Produces a repeatable random sequence from a 64-bit seed, using splitmix64 to fill the state of
 * a xoshiro256** generator. secureSeed supplies a system seed when repeatability is not wanted.
 */
#include "vocalith/tts/pocket/SeededRNG.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace vocalith {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  // Four distinct inputs go through a one-to-one mix, so at most one word can be zero and the
  // state is never all zero, which would stick.
  for (std::uint64_t j = 1; j <= 4; ++j) {
    std::uint64_t z = seed + j * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state_[j - 1] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::secureSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    // May return fewer bytes than asked or be interrupted, hence the loop.
    const ssize_t n = ::getrandom(bytes + filled, sizeof seed - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return seed;
}

std::uint64_t SeededRNG::next() {
  auto& s = state_;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
  auto x = static_cast<std::uint32_t>(next());
  std::uint64_t m = static_cast<std::uint64_t>(x) * upperBound;
  if (static_cast<std::uint32_t>(m) < upperBound) {
    // Rejects the draws that would favour some results. For a bound of 6 the limit is 4. A bound
    // of 0 skips this and returns 0.
    const std::uint32_t limit = static_cast<std::uint32_t>(-upperBound) % upperBound;
    while (static_cast<std::uint32_t>(m) < limit) {
      x = static_cast<std::uint32_t>(next());
      m = static_cast<std::uint64_t>(x) * upperBound;
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace vocalith
