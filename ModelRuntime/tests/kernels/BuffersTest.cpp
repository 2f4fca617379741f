// The cache of blocks for values: a block let go serves a later value of its
// size or somewhat smaller, and goes back with its own size.
#include <gtest/gtest.h>

#include "Buffers.hpp"

namespace mlrt::detail {
namespace {

TEST(Buffers, AKeptBlockServesSmallerValuesAndGoesBackWithItsOwnSize) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  void* block = nullptr;
  { block = allocateBuffer(32 * kMiB).get(); }
  // A quarter of its size or more: the kept block.
  { EXPECT_EQ(allocateBuffer(9 * kMiB).get(), block); }
  // Given back after serving 9 MiB, it still serves all 32 (ASan would see a
  // write past a block kept under the smaller size).
  {
    const auto again = allocateBuffer(32 * kMiB);
    ASSERT_EQ(again.get(), block);
    static_cast<char*>(again.get())[32 * kMiB - 1] = 1;
  }
  // Less than a quarter: a block of its own.
  const auto small = allocateBuffer(7 * kMiB);
  EXPECT_NE(small.get(), block);
  EXPECT_TRUE(isBuffer(small));
}

}  // namespace
}  // namespace mlrt::detail
