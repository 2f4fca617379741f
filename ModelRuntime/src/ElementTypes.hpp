// What the runtime knows of each element type of the program text beyond its
// name: the precision floating values are rounded to, the range and width of
// the integer types, and the encodings of the formats that have no C++ type
// (bfloat16, the two 8-bit floats, the sub-byte integers).
#pragma once

#include <cstdint>
#include <utility>

#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

// Whether floating values of this type are held rounded to a precision below
// float's (fp16, bf16, the 8-bit floats).
bool roundsValues(ScalarType type);
// A float rounded to the nearest value of `type` (unchanged for fp32, fp64
// and non-floating types).
float roundTo(ScalarType type, float value);

// The values an integer type holds (bool: 0 and 1). int64 and the unsigned
// 32 and 64-bit types are held in 32 bits here: their range is int32's.
std::pair<std::int64_t, std::int64_t> integerRange(ScalarType type);
// The bits per element of the sub-byte types (int4, uint1, uint2, uint3,
// uint4, uint6); 0 for the others.
int subByteBits(ScalarType type);

std::uint16_t floatToBfloat16(float value);  // round to nearest even
float bfloat16ToFloat(std::uint16_t bits);
// The 8-bit floats: e4m3fn (no infinities, saturating) and e5m2.
std::uint8_t floatToFloat8(ScalarType type, float value);
float float8ToFloat(ScalarType type, std::uint8_t bits);

}  // namespace mlrt::detail
