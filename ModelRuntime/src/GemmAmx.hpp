// Products on the processor's tile unit (AMX). The unit multiplies
// bfloat16 values only, but exactly, and adds in float; each float operand
// goes to it as the exact sum of bfloat16 parts:
//   a = a0 + a1 + a2   (a float's 24 significant bits, 8 in each part)
//   b = b0 + b1        (a weight stored as fp16: 11 bits)
//   b = b0 + b1 + b2   (any other float)
// and the product a b as the sum of the parts' products, but for those
// below 2^-24 of |a b| (a2 b1; a1 b2, a2 b1 and a2 b2): five of them for
// fp16 weights, six for others. The sums then agree with the float kernels
// to float's precision, faster. A part below 2^-126 counts as
// zero (the unit reads subnormal bfloat16 as zero): only values within
// 2^16 of that limit lose bits.
#pragma once

#include <cstdint>

#include "PackedGemm.hpp"

namespace mlrt::detail {

// Whether products may run on the tile unit: the processor has one (with
// AVX-512), the system lets the process use it, and no one has turned it off.
bool amxProducts();
// Turns the tile unit's products off or back on (a benchmark or a test
// comparing with the float kernels); returns the setting before.
bool useAmxProducts(bool on);
// Whether packedGemm runs a product of m rows by B on the tile unit (on
// every thread count alike: the thread count never changes a result).
bool amxTakes(std::int64_t m, const PackedMatrix& b);
// Whether a product of m rows may go to the tile unit (a matrix of m rows
// passed from one product to the next then goes as rows, see
// handsOverInTiles).
bool amxTakesRows(std::int64_t m);

// packedGemm (PackedGemm.hpp) on the tile unit, A and C as rows: only where
// amxTakes(m, b). False, with nothing done, when A or B holds an infinity
// or NaN: a part of an infinity times a zero part of the other operand
// would give NaN, so the float kernels take such a product.
bool amxGemm(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
             const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
             const float* bias, const RowsDone* done, bool silu);

}  // namespace mlrt::detail
