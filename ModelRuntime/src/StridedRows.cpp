#include "mlrt/StridedRows.hpp"

#include <array>
#include <vector>

namespace mlrt {
namespace {

// Row starts of `Layouts` layouts, kept as the index moves in row-major order.
template <std::size_t Layouts, typename Row>
void walk(const Shape& shape, const std::array<const Shape*, Layouts>& strides, Row&& row) {
  const std::size_t n = shape.size();
  std::array<std::int64_t, Layouts> offsets{};
  if (n == 0) {
    row(offsets, 1);
    return;
  }
  for (auto d : shape)
    if (d == 0) return;
  const std::int64_t length = shape[n - 1];
  std::vector<std::int64_t> index(n - 1, 0);
  for (;;) {
    row(offsets, length);
    // On to the next row: the last outer dimension that has room moves one
    // step on, the ones after it go back to their start.
    bool moved = false;
    for (std::size_t k = n - 1; k-- > 0 && !moved;) {
      for (std::size_t l = 0; l < Layouts; ++l) offsets[l] += (*strides[l])[k];
      if (++index[k] < shape[k]) {
        moved = true;
      } else {
        for (std::size_t l = 0; l < Layouts; ++l) offsets[l] -= index[k] * (*strides[l])[k];
        index[k] = 0;
      }
    }
    if (!moved) return;
  }
}

}  // namespace

void forEachStridedRow(const Shape& shape, const Shape& strides,
                       support::function_ref<void(std::int64_t, std::int64_t)> row) {
  walk<1>(shape, {&strides}, [&](const std::array<std::int64_t, 1>& at, std::int64_t length) { row(at[0], length); });
}

void forEachStridedRow(const Shape& shape, const Shape& fromStrides, const Shape& toStrides,
                       support::function_ref<void(std::int64_t, std::int64_t, std::int64_t)> row) {
  walk<2>(shape, {&fromStrides, &toStrides},
          [&](const std::array<std::int64_t, 2>& at, std::int64_t length) { row(at[0], at[1], length); });
}

}  // namespace mlrt
