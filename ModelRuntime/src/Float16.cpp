/*
 * Converts between floats and 16-bit half-precision patterns by integer work on their bits, singly
 * or over arrays. Narrowing rounds to nearest with ties to even; widening is exact, so any half
 * but a NaN survives the trip to float and back.
 */
#include "mlrt/Float16.hpp"

#include <cstring>

namespace mlrt {

std::uint16_t floatToHalf(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {  // infinity or NaN (NaN stays quiet)
    // Setting 0x200 keeps a NaN whose upper payload bits are zero from turning into infinity.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0u));
  }
  if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (absx < 0x38800000u) {                                                    // below the smallest normal half
    if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);           // at most half the smallest subnormal
    const std::uint32_t exponent = absx >> 23;
    const std::uint32_t mantissa = (absx & 0x7fffffu) | 0x800000u;
    // Turns the significand into a count of 2^-24 steps; the shift stays within 14 to 24 here. For
    // 2^-24 the exponent is 103, the shift 23 and the result 1.
    const std::uint32_t shift = 126u - exponent;
    std::uint32_t result = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (result & 1u))) ++result;
    return static_cast<std::uint16_t>(sign | result);
  }
  // Rebiases the exponent from 127 to 15: 1.0 gives 0x1fc00 - 0x1c000 = 0x3c00.
  std::uint32_t result = (absx >> 13) - (112u << 10);
  const std::uint32_t rest = absx & 0x1fffu;
  // A carry out of the mantissa correctly raises the exponent by one.
  if (rest > 0x1000u || (rest == 0x1000u && (result & 1u))) ++result;
  return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;
  std::uint32_t x;
  if (exponent == 0) {
    if (mantissa == 0) {
      x = sign;
    } else {
      // Normalises a subnormal, lowering the exponent per shift; the loop ends because the
      // mantissa is nonzero. A mantissa of 1 takes ten shifts, leaving e = 103, which is 2^-24.
      std::uint32_t e = 113;
      while (!(mantissa & 0x400u)) {
        mantissa <<= 1;
        --e;
      }
      x = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 31) {
    x = sign | 0x7f800000u | (mantissa << 13);
  } else {
    x = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  }
  float result;
  std::memcpy(&result, &x, sizeof result);
  return result;
}

void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace mlrt
