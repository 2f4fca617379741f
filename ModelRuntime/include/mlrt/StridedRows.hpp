// The walk over the innermost rows of strided layouts that every copy, fill
// and conversion between arrays goes through (MultiArray's own and its
// callers' copies between layouts).
#pragma once

#include <cstdint>

#include "mlrt/MultiArray.hpp"
#include "support/function_ref.hpp"

namespace mlrt {

// Calls row(offset, length) for every innermost row of `shape`, in row-major
// order: the row's elements lie at offset + i * strides.back() (offsets and
// strides counted in elements). A shape without dimensions is one row of one
// element; a shape with a zero size has no rows. `strides` has one entry per
// dimension.
void forEachStridedRow(const Shape& shape, const Shape& strides,
                       support::function_ref<void(std::int64_t offset, std::int64_t length)> row);

// The same walk over two layouts of one shape at once: the row starts at
// `from` in the first and at `to` in the second.
void forEachStridedRow(const Shape& shape, const Shape& fromStrides, const Shape& toStrides,
                       support::function_ref<void(std::int64_t from, std::int64_t to, std::int64_t length)> row);

}  // namespace mlrt
