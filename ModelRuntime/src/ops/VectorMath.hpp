// Math that loops vectorise: no branches and no library calls, so that a
// loop over an array runs several elements per instruction.
#pragma once

#include <bit>
#include <cstdint>

namespace mlrt::detail {

// e^x within two units in the last place of the float result (a degree-6
// polynomial on x reduced to [-ln2/2, ln2/2]); infinities, NaN, overflow to
// infinity and underflow through the subnormals to zero as std::exp has them.
inline __attribute__((always_inline)) float vexp(float x) {
  // Beyond these the result is infinity or zero anyway; the clamp keeps the
  // exponent arithmetic in range. NaN passes through both comparisons.
  float c = x < -104.0f ? -104.0f : x;
  c = c > 89.0f ? 89.0f : c;
  // n = round(c / ln 2) by the add-and-subtract trick; its integer value is
  // in the low bits of t.
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23
  const float t = c * 1.44269504088896341f + kRound;
  const float n = t - kRound;
  const std::int32_t e = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kRound);
  // r = c - n ln 2, with ln 2 split so that n * hi is exact.
  const float r = (c - n * 0.693359375f) - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  // 2^n in two halves, each a normal float for n in [-252, 254].
  const std::int32_t h = e >> 1;
  return y * std::bit_cast<float>((h + 127) << 23) * std::bit_cast<float>((e - h + 127) << 23);
}

// Work of one element of a loop over vexp (see parallelFor).
constexpr std::int64_t kExpWork = 16;

inline __attribute__((always_inline)) float vsigmoid(float x) { return 1.0f / (1.0f + vexp(-x)); }

}  // namespace mlrt::detail
