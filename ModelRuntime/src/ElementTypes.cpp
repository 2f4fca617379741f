/*
 * Converts floats to and from the small float formats and answers range and width questions about
 * integer types. The 8-bit floats go through tables that are built once by decoding all 256 codes:
 * reading a code is an index, and encoding is a binary search among the finite magnitudes with the
 * sign put back afterwards. bfloat16 is handled on the bits of the float instead. Rounding a value
 * to bf16 or an 8-bit format is an encode followed by a decode, so both give the same results.
 */
#include "ElementTypes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "mlrt/Float16.hpp"

namespace mlrt::detail {
namespace {

// Every value of an 8-bit float format, and the codes of its finite
// non-negative values in increasing order for rounding.
struct Float8Table {
  std::array<float, 256> values{};
  std::array<std::uint8_t, 128> ascending{};
  int finite = 0;  // entries of `ascending`
  // All exponent and mantissa bits set, which is a NaN in both layouts.
  std::uint8_t nan = 0x7f;
  bool hasInfinity = false;
};

// Splits each code into sign, exponent and mantissa. With 4 and 3 bits the bias is 7, so code 0x38
// has exponent 7 and mantissa 0 and gives 8 * 2^-3 = 1.
Float8Table makeTable(int exponentBits, int mantissaBits, bool hasInfinity) {
  Float8Table t;
  t.hasInfinity = hasInfinity;
  const int bias = (1 << (exponentBits - 1)) - 1;
  const int maxExponent = (1 << exponentBits) - 1;
  for (int code = 0; code < 256; ++code) {
    const int sign = code >> 7;
    const int exponent = (code >> mantissaBits) & maxExponent;
    const int mantissa = code & ((1 << mantissaBits) - 1);
    float v;
    if (hasInfinity && exponent == maxExponent) {
      v = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else if (!hasInfinity && exponent == maxExponent && mantissa == (1 << mantissaBits) - 1) {
      v = std::numeric_limits<float>::quiet_NaN();  // e4m3fn: only all ones is NaN
    } else if (exponent == 0) {
      // Subnormals have no implied leading one and use the exponent of code 1: in e4m3fn, 0x01 is
      // 2^-9.
      v = std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits);
    } else {
      v = std::ldexp(static_cast<float>(mantissa + (1 << mantissaBits)), exponent - bias - mantissaBits);
    }
    t.values[static_cast<std::size_t>(code)] = sign ? -v : v;
  }
  // Non-negative codes already grow with their values, so no sort is needed. Finite entries number
  // 127 for e4m3fn and 124 for e5m2.
  for (int code = 0; code < 128; ++code)
    if (std::isfinite(t.values[static_cast<std::size_t>(code)]))
      t.ascending[static_cast<std::size_t>(t.finite++)] = static_cast<std::uint8_t>(code);
  return t;
}

const Float8Table& table(ScalarType type) {
  static const Float8Table e4m3 = makeTable(4, 3, false);
  static const Float8Table e5m2 = makeTable(5, 2, true);
  return type == ScalarType::fp8e5m2 ? e5m2 : e4m3;
}

}  // namespace

bool roundsValues(ScalarType type) {
  return type == ScalarType::fp16 || type == ScalarType::bf16 || type == ScalarType::fp8e4m3fn ||
         type == ScalarType::fp8e5m2;
}

float roundTo(ScalarType type, float value) {
  switch (type) {
    case ScalarType::fp16: return roundToHalf(value);
    case ScalarType::bf16: return bfloat16ToFloat(floatToBfloat16(value));
    case ScalarType::fp8e4m3fn:
    case ScalarType::fp8e5m2: return float8ToFloat(type, floatToFloat8(type, value));
    default: return value;
  }
}

std::pair<std::int64_t, std::int64_t> integerRange(ScalarType type) {
  switch (type) {
    case ScalarType::boolean: return {0, 1};
    case ScalarType::int4: return {-8, 7};
    case ScalarType::uint1: return {0, 1};
    case ScalarType::uint2: return {0, 3};
    case ScalarType::uint3: return {0, 7};
    case ScalarType::uint4: return {0, 15};
    case ScalarType::uint6: return {0, 63};
    case ScalarType::int8: return {-128, 127};
    case ScalarType::uint8: return {0, 255};
    case ScalarType::int16: return {-32768, 32767};
    case ScalarType::uint16: return {0, 65535};
    case ScalarType::uint32:
    case ScalarType::uint64: return {0, std::numeric_limits<std::int32_t>::max()};
    default: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  }
}

int subByteBits(ScalarType type) {
  switch (type) {
    case ScalarType::int4: return 4;
    case ScalarType::uint1: return 1;
    case ScalarType::uint2: return 2;
    case ScalarType::uint3: return 3;
    case ScalarType::uint4: return 4;
    case ScalarType::uint6: return 6;
    default: return 0;
  }
}

std::uint16_t floatToBfloat16(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  // NaNs must skip the rounding: 0x7fffffff would carry over into 0x8000, negative zero. The added
  // bit keeps 0x7f800001 from being cut to infinity.
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);  // quiet NaN
  // An exact tie goes to the even result: 0x3f808000 gives 0x3f80, while 0x3f818000 gives 0x3f82.
  const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

float bfloat16ToFloat(std::uint16_t bits) {
  const std::uint32_t x = static_cast<std::uint32_t>(bits) << 16;
  float v;
  std::memcpy(&v, &x, sizeof v);
  return v;
}

std::uint8_t floatToFloat8(ScalarType type, float value) {
  const Float8Table& t = table(type);
  if (std::isnan(value)) return t.nan;
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0;
  const float magnitude = std::fabs(value);
  const float largest = t.values[t.ascending[static_cast<std::size_t>(t.finite - 1)]];
  if (magnitude > largest) {
    // Past the largest finite value: e5m2 rounds on to infinity when the
    // value is at least halfway to the next step, e4m3fn saturates.
    if (t.hasInfinity) {
      const float step = largest - t.values[t.ascending[static_cast<std::size_t>(t.finite - 2)]];
      // For e5m2 the largest value is 57344 and the step 8192, so infinity starts at 61440.
      if (magnitude >= largest + step / 2) return static_cast<std::uint8_t>(sign | 0x7c);
    }
    // In e4m3fn even an infinite input ends here, as 448 with its sign.
    return static_cast<std::uint8_t>(sign | t.ascending[static_cast<std::size_t>(t.finite - 1)]);
  }
  // The first finite value not below the magnitude, and the one before it.
  const auto* begin = t.ascending.data();
  const auto* end = begin + t.finite;
  const auto* above =
      std::lower_bound(begin, end, magnitude, [&](std::uint8_t code, float v) { return t.values[code] < v; });
  // Only a zero magnitude gets here, and it keeps its sign; past this line `above - 1` is a valid
  // entry.
  if (above == begin) return static_cast<std::uint8_t>(sign | *above);
  const auto* below = above - 1;
  const float up = t.values[*above] - magnitude, down = magnitude - t.values[*below];
  // A tie takes the code whose last bit is 0: in e4m3fn, 1.0625 lies midway between 0x38 and 0x39
  // and becomes 0x38.
  const bool takeUp = up < down || (up == down && (*above & 1u) == 0);
  return static_cast<std::uint8_t>(sign | (takeUp ? *above : *below));
}

float float8ToFloat(ScalarType type, std::uint8_t bits) { return table(type).values[bits]; }

}  // namespace mlrt::detail
