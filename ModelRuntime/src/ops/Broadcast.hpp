// Broadcasting of element-wise operands (numpy rules).
#pragma once

#include <cstdint>
#include <vector>

#include "../Kernel.hpp"

namespace mlrt::detail {

struct Broadcast {
  Shape shape;                             // the result's shape
  std::vector<Shape> strides;              // per operand, 0 along broadcast dimensions
};

Broadcast broadcast(const OpContext& ctx, const std::vector<const Shape*>& shapes);

// Calls fn(outOffset, offsets...) row by row: fn(rowStart, length, bases, innerStrides).
template <typename RowFn>
void forEachBroadcastRow(const Broadcast& b, RowFn&& fn) {
  const std::size_t n = b.shape.size();
  const std::size_t operands = b.strides.size();
  std::vector<std::int64_t> bases(operands, 0), inner(operands, 0);
  if (n == 0) {
    fn(std::int64_t{0}, std::int64_t{1}, bases, inner);
    return;
  }
  for (auto d : b.shape)
    if (d == 0) return;
  for (std::size_t k = 0; k < operands; ++k) inner[k] = b.strides[k][n - 1];
  const std::int64_t length = b.shape[n - 1];
  std::vector<std::int64_t> index(n - 1, 0);
  std::int64_t out = 0;
  for (;;) {
    for (std::size_t k = 0; k < operands; ++k) {
      std::int64_t base = 0;
      for (std::size_t d = 0; d + 1 < n; ++d) base += index[d] * b.strides[k][d];
      bases[k] = base;
    }
    fn(out, length, bases, inner);
    out += length;
    bool done = true;
    for (std::size_t d = n - 1; d-- > 0;) {
      if (++index[d] < b.shape[d]) {
        done = false;
        break;
      }
      index[d] = 0;
    }
    if (done) return;
  }
}

}  // namespace mlrt::detail
