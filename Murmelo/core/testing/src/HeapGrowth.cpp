/*
 * Measures how many heap bytes a repeated action leaves behind. The count covers the whole
 * process, so the work of other threads shows in it too.
 */
#include "murmelo/testing/HeapGrowth.hpp"

#include <malloc.h>

#include <algorithm>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MURMELO_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURMELO_SANITIZED_HEAP 1
#endif

#ifdef MURMELO_SANITIZED_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace murmelo::testing {

std::size_t heapInUse() {
#ifdef MURMELO_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

double heapGrowthPerRound(int warmUp, int rounds, support::function_ref<void()> round) {
  for (int i = 0; i < warmUp; ++i) round();
  const int half = rounds / 2;
  const auto growth = [&](int count) {
    const std::size_t before = heapInUse();
    for (int i = 0; i < count; ++i) round();
    // Converted before subtracting, as an unsigned difference would wrap when the heap shrinks.
    return (double(heapInUse()) - double(before)) / std::max(count, 1);
  };
  const double first = growth(half);
  const double second = growth(rounds - half);
  // Growth that happens once falls into one half: 4096 bytes in the first two of 4 rounds give
  // 2048 and 0, so 0, while 64 bytes lost in each round give 64. Below 2 rounds the first half is
  // empty.
  return std::min(first, second);
}

}  // namespace murmelo::testing
