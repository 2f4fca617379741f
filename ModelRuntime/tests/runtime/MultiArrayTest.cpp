/*
 * Checks the array type that carries model inputs and outputs, and the half-precision conversion.
 * Arrays are either made with storage of their own or wrapped around the caller's memory with
 * strides counted in elements. Tests of wrapped arrays fill the padding with a known value, then
 * read the raw storage to see that access through the array reaches only its own elements. Layouts
 * that cannot be addressed must be refused when the array is created.
 */
#include "mlrt/MultiArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mlrt/Float16.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt {
namespace {

TEST(MultiArrayTest, MakeIsContiguousZeroFilledAndAligned) {
  auto a = MultiArray::make({2, 3, 4}, DataType::float32);
  // Each stride is the product of the dimensions after it: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(a->strides(), (Shape{12, 4, 1}));
  EXPECT_EQ(a->count(), 24);
  EXPECT_TRUE(a->isContiguous());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->data()) % 64, 0u);
  for (std::int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->value(i), 0.0);
  // An empty shape is a scalar: the product of no dimensions is 1, so it has one element and no
  // strides.
  auto scalar = MultiArray::make({}, DataType::int32);
  EXPECT_EQ(scalar->count(), 1);
  EXPECT_TRUE(scalar->strides().empty());
}

TEST(MultiArrayTest, ElementSizes) {
  EXPECT_EQ(elementSize(DataType::float16), 2u);
  EXPECT_EQ(elementSize(DataType::float32), 4u);
  EXPECT_EQ(elementSize(DataType::float64), 8u);
  EXPECT_EQ(elementSize(DataType::int32), 4u);
}

TEST(MultiArrayTest, PaddedRowsAreWalkedThroughStrides) {
  // Two rows of three values, rows padded to 16 elements.
  std::vector<float> storage(32, -7.0f);
  auto a = MultiArray::wrap(storage.data(), {2, 3}, DataType::float32, {16, 1});
  a->assign(std::vector<float>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(storage[0], 1.0f);
  EXPECT_EQ(storage[16], 4.0f);
  EXPECT_EQ(storage[3], -7.0f);  // padding untouched
  EXPECT_EQ(a->toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Logical element 4 is row 1, column 1, which lies at storage[17].
  EXPECT_EQ(a->value(4), 5.0);
  EXPECT_EQ(a->value({1, 2}), 6.0);
  EXPECT_FALSE(a->isContiguous());
  // The span ends just after the last element: 1 * 16 + 2 * 1 + 1 = 19.
  EXPECT_EQ(a->storageSpan(), 19);
  a->fill(9.0);
  EXPECT_EQ(storage[18], 9.0f);
  EXPECT_EQ(storage[19], -7.0f);
}

TEST(MultiArrayTest, CopyFromConvertsTypesAndLayouts) {
  std::vector<std::uint16_t> halves(32, 0);
  auto dst = MultiArray::wrap(halves.data(), {2, 3}, DataType::float16, {16, 1});
  auto src = MultiArray::make({2, 3}, DataType::float32);
  // Each value is exact in float16, up to its largest finite value 65504, so the comparison can be
  // exact.
  src->assign(std::vector<float>{0.5f, -1, 2, 3, 4, 65504});
  dst->copyFrom(*src);
  EXPECT_EQ(dst->toFloats(), src->toFloats());
  EXPECT_EQ(halves[3], 0u);
  auto ints = MultiArray::make({2, 3}, DataType::int32);
  ints->copyFrom(*src);
  // Conversion to int32 drops the fraction, so 0.5 becomes 0.
  EXPECT_EQ(ints->toInt32s(), (std::vector<std::int32_t>{0, -1, 2, 3, 4, 65504}));
  auto wrong = MultiArray::make({3, 2}, DataType::float32);
  EXPECT_THROW(wrong->copyFrom(*src), ModelError);
}

TEST(MultiArrayTest, CopyFromWalksBothLayouts) {
  // [2, 3, 2] over a transposed source (rows step by 3) into a destination
  // with padded rows, converting the element type on the way.
  std::vector<double> source(12);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>(i);
  // Element [a, b, c] lies at 6a + b + 3c, so the first row reads 0 and 3, and the second 1 and 4.
  auto src = MultiArray::wrap(source.data(), {2, 3, 2}, DataType::float64, {6, 1, 3});
  std::vector<float> padded(2 * 3 * 4, -1.0f);
  auto dst = MultiArray::wrap(padded.data(), {2, 3, 2}, DataType::float32, {12, 4, 1});
  dst->copyFrom(*src);
  EXPECT_EQ(dst->toFloats(), (std::vector<float>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(padded[2], -1.0f);
  // Values an int32 cannot hold saturate; NaN becomes 0.
  auto odd = MultiArray::make({3}, DataType::float32);
  odd->assign(std::vector<float>{1e20f, -1e20f, std::nanf("")});
  auto ints = MultiArray::make({3}, DataType::int32);
  ints->copyFrom(*odd);
  // The smallest int32 is written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(ints->toInt32s(), (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 0}));
}

TEST(MultiArrayTest, CallerOwnedStorageWithAndWithoutDeallocator) {
  int calls = 0;
  float storage[4] = {1, 2, 3, 4};
  {
    // The deallocator gets the wrapped pointer and must run exactly once, when the last reference
    // goes.
    auto a = MultiArray::wrap(storage, {4}, DataType::float32, {1}, [&](void* p) {
      EXPECT_EQ(p, storage);
      ++calls;
    });
    EXPECT_EQ(a->value(3), 4.0);
  }
  EXPECT_EQ(calls, 1);
  {
    // Without a deallocator the memory stays with the caller, and writes go straight into it.
    auto b = MultiArray::wrap(storage, {2, 2}, DataType::float32, {2, 1});
    b->setValue({1, 1}, 8.0);
  }
  EXPECT_EQ(storage[3], 8.0f);
}

TEST(MultiArrayTest, RejectsLayoutsItCannotAddress) {
  float storage[4] = {};
  // Two rows test overflow. 2^32 * 2^32 wraps to 0 in 64 bits and would pass for an empty array;
  // with a stride of 2^62, the third row starts at 2^63, beyond int64.
  struct Case {
    void* data;
    Shape shape;
    Shape strides;
  } cases[] = {
      {storage, {2, 2}, {1}},                                             // stride list of another length
      {storage, {2, -1}, {1, 1}},                                         // negative dimension
      {storage, {2, 2}, {-2, 1}},                                         // negative stride
      {nullptr, {2}, {1}},                                                // null data under elements
      {storage, {std::int64_t{1} << 32, std::int64_t{1} << 32}, {1, 1}},  // 2^64 elements
      {storage, {3, 2}, {std::int64_t{1} << 62, 1}},                      // a reach past 2^63
  };
  for (const auto& c : cases) {
    try {
      MultiArray::wrap(c.data, c.shape, DataType::float32, c.strides);
      ADD_FAILURE() << "accepted a bad layout";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidArray);
      // rfind with position 0 tests whether the text starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid multi-array: ", 0), 0u);
    }
  }
  // Null is accepted here because a zero dimension leaves no element to address.
  EXPECT_NO_THROW(MultiArray::wrap(nullptr, {0, 3}, DataType::float32, {3, 1}));
}

TEST(Float16Test, RoundTripsAndRounding) {
  // 65520 lies halfway between 65504 and 65536, so it rounds to infinity.
  struct Case {
    float in;
    std::uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},           {-0.0f, 0x8000},
      {1.0f, 0x3c00},           {-2.0f, 0xc000},
      {65504.0f, 0x7bff},       {65520.0f, 0x7c00},
      {1e9f, 0x7c00},           {5.9604645e-8f, 0x0001},
      {6.1035156e-5f, 0x0400},  {2.9802322e-8f, 0x0000},
      {1.0009765625f, 0x3c01},  {1.00048828125f, 0x3c00},  // halfway between 1 and the next half rounds to even
      {1.00146484375f, 0x3c02},                            // halfway rounds up to even
      {0.333333343f, 0x3555},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.in), c.bits) << c.in;
  }
  // The counter is wider than 16 bits; a uint16_t would wrap and never reach the limit.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    const float f = halfToFloat(h);
    // A NaN need only stay a NaN; its bits may change.
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(f))));
      continue;
    }
    ASSERT_EQ(floatToHalf(f), h) << std::hex << bits;
  }
  EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(std::numeric_limits<float>::infinity()))));
}

}  // namespace
}  // namespace mlrt
