// Size arithmetic that cannot overflow. Shapes come from bundles, which are
// untrusted, and from argument values computed while a program runs: a
// product of sizes that would wrap around is refused, never used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace mlrt::detail {

// No tensor or array holds more elements than this (2^48, far beyond any
// memory): every count below it times an element size, and sums of a few
// such counts, fit in 64 bits.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 48;

inline std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The element count of a shape; nullopt when a size is negative or the count
// passes kMaxElements.
inline std::optional<std::int64_t> checkedCount(std::span<const std::int64_t> shape) {
  bool empty = false;
  for (auto d : shape) {
    if (d < 0) return std::nullopt;
    empty = empty || d == 0;
  }
  if (empty) return 0;
  std::int64_t n = 1;
  for (auto d : shape) {
    auto next = checkedMul(n, d);
    if (!next || *next > kMaxElements) return std::nullopt;
    n = *next;
  }
  return n;
}

}  // namespace mlrt::detail
