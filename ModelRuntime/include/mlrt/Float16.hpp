// IEEE 754 half precision conversions (round to nearest even).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mlrt {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// Bulk forms over contiguous runs.
void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count);
void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count);

// The value rounded to the nearest half-precision number.
inline float roundToHalf(float value) { return halfToFloat(floatToHalf(value)); }

}  // namespace mlrt
