// Broadcasting of element-wise operands (numpy rules).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "../Kernel.hpp"

namespace mlrt::detail {

struct Broadcast {
  Shape shape;                 // the result's shape
  std::vector<Shape> strides;  // per operand, 0 along broadcast dimensions
};

Broadcast broadcast(const OpContext& ctx, const std::vector<const Shape*>& shapes);

// x + y with broadcasting, as the add operation computes it.
Tensor addTensors(const OpContext& ctx, const Tensor& x, const Tensor& y);

// The same walk with size-1 dimensions dropped and neighbouring dimensions
// joined wherever every operand steps through them as through one, so that
// runs of elements are as long as the layouts allow.
Broadcast merged(const Broadcast& b);

constexpr std::size_t kMaxOperands = 3;
using Offsets = std::array<std::int64_t, kMaxOperands>;

// Calls fn(outOffset, length, bases, steps) for the runs that make up the
// result's elements [begin, end), in order: result element outOffset + i
// reads operand k at bases[k] + i * steps[k].
template <typename RunFn>
void forEachRun(const Broadcast& b, std::int64_t begin, std::int64_t end, RunFn&& fn) {
  const std::size_t n = b.shape.size();
  const std::size_t operands = b.strides.size();
  Offsets bases{}, steps{};
  if (begin >= end) return;
  if (n == 0) {
    fn(std::int64_t{0}, std::int64_t{1}, bases, steps);
    return;
  }
  for (std::size_t k = 0; k < operands; ++k) steps[k] = b.strides[k][n - 1];
  const std::int64_t length = b.shape[n - 1];
  // The index of `begin`, and each operand's offset there.
  std::vector<std::int64_t> index(n, 0);
  std::int64_t rest = begin;
  for (std::size_t d = n; d-- > 0;) {
    index[d] = rest % b.shape[d];
    rest /= b.shape[d];
  }
  for (std::size_t k = 0; k < operands; ++k)
    for (std::size_t d = 0; d < n; ++d) bases[k] += index[d] * b.strides[k][d];
  std::int64_t at = begin;
  for (;;) {
    const std::int64_t run = std::min(length - index[n - 1], end - at);
    fn(at, run, bases, steps);
    at += run;
    if (at >= end) return;
    // On to the start of the next row.
    for (std::size_t k = 0; k < operands; ++k) bases[k] -= index[n - 1] * steps[k];
    index[n - 1] = 0;
    for (std::size_t d = n - 1; d-- > 0;) {
      for (std::size_t k = 0; k < operands; ++k) bases[k] += b.strides[k][d];
      if (++index[d] < b.shape[d]) break;
      for (std::size_t k = 0; k < operands; ++k) bases[k] -= index[d] * b.strides[k][d];
      index[d] = 0;
    }
  }
}

// Every row of the result: fn(rowStart, length, bases, steps).
template <typename RowFn>
void forEachBroadcastRow(const Broadcast& b, RowFn&& fn) {
  for (auto d : b.shape)
    if (d == 0) return;
  forEachRun(b, 0, elementCount(b.shape), fn);
}

}  // namespace mlrt::detail
