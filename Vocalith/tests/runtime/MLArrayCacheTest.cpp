/*
 * Checks a cache that lends out zeroed arrays and takes them back, with one list for each pair of
 * shape and data type. Returned arrays go onto the end of their list and are handed out from there
 * again, while about 100 arrays in total are divided among the keys. The tests compare pointers to
 * tell a reused array from a new one and count the lists through a copy of the cache's map.
 */
#include "vocalith/runtime/MLArrayCache.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using mlrt::DataType;
using mlrt::Shape;

// Gives 0 both for an unknown key and for a key whose list is empty; tests that need the
// difference look at the map's size.
std::size_t listed(const MLArrayCache& cache, const Shape& shape, DataType type) {
  auto all = cache.cache();
  auto it = all.find(MLArrayCache::CacheKey{shape, type});
  return it == all.end() ? 0 : it->second.size();
}

TEST(MLArrayCacheTest, ReturnedArraysComeBackClearedInReverseOrder) {
  MLArrayCache cache;
  auto a = cache.getArray({1, 240000}, DataType::float32);
  EXPECT_EQ(a->strides(), (Shape{240000, 1}));
  EXPECT_EQ(a->value(239999), 0.0);
  a->setValue(5, 3.0);
  cache.returnArray(a);
  auto again = cache.getArray({1, 240000}, DataType::float32);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->value(5), 0.0);
  EXPECT_EQ(cache.cache().size(), 1u);  // the emptied list stays

  auto b = cache.getArray({1, 240000}, DataType::float32);
  cache.returnArray(a);
  cache.returnArray(b);
  // The array returned last comes out first.
  EXPECT_EQ(cache.getArray({1, 240000}, DataType::float32), b);
  EXPECT_EQ(cache.getArray({1, 240000}, DataType::float32), a);

  // Clearing on return honours padded rows and leaves the padding alone.
  auto padded = cache.getArray({2, 3}, DataType::float32);
  EXPECT_EQ(padded->strides(), (Shape{16, 1}));
  padded->fill(1.0);
  cache.returnArray(padded);
  EXPECT_EQ(cache.getArray({2, 3}, DataType::float32)->toFloats(), std::vector<float>(6, 0.0f));

  cache.clear();
  EXPECT_TRUE(cache.cache().empty());
  // The test still holds a, so a new array cannot have landed at the same address.
  EXPECT_NE(cache.getArray({1, 240000}, DataType::float32), a);
}

TEST(MLArrayCacheTest, PerKeyLimitsFollowTheKeyCount) {
  MLArrayCache cache;
  // One key may hold the full 100, and the 101st array is dropped.
  for (int i = 0; i < 101; ++i) cache.returnArray(mlrt::MultiArray::make({4}, DataType::float32));
  EXPECT_EQ(listed(cache, {4}, DataType::float32), 100u);

  MLArrayCache two;
  two.returnArray(mlrt::MultiArray::make({1}, DataType::int32));
  // With two keys each list is limited to 100 / 2 = 50, although the other list holds a single
  // array.
  for (int i = 0; i < 60; ++i) two.returnArray(mlrt::MultiArray::make({4}, DataType::float32));
  EXPECT_EQ(listed(two, {4}, DataType::float32), 50u);
  // A new shape while two keys exist is listed, and makes three keys.
  two.returnArray(mlrt::MultiArray::make({8}, DataType::float32));
  EXPECT_EQ(listed(two, {8}, DataType::float32), 1u);
  // Three keys give 100 / 3 = 33, counting the one array already in this list.
  for (int i = 0; i < 40; ++i) two.returnArray(mlrt::MultiArray::make({1}, DataType::int32));
  EXPECT_EQ(listed(two, {1}, DataType::int32), 33u);
  // The data type is part of the key.
  two.returnArray(mlrt::MultiArray::make({4}, DataType::float16));
  EXPECT_EQ(listed(two, {4}, DataType::float16), 1u);
}

TEST(MLArrayCacheTest, PrewarmFillsAndReplacesLists) {
  MLArrayCache cache;
  auto returned = mlrt::MultiArray::make({1, 640}, DataType::float32);
  cache.returnArray(returned);
  // Prewarming replaces the list and does not add to it: the result is 5 arrays, not 6, and the
  // returned one is gone.
  cache.prewarm({{{1, 640}, DataType::float32}});
  EXPECT_EQ(listed(cache, {1, 640}, DataType::float32), 5u);
  const auto lists = cache.cache();
  for (const auto& a : lists.begin()->second) EXPECT_NE(a, returned);

  struct Case {
    std::size_t entries;
    std::size_t perEntry;
  } cases[] = {{1, 5}, {20, 5}, {21, 4}, {30, 3}, {50, 2}, {51, 1}, {101, 0}};
  for (const auto& c : cases) {
    MLArrayCache fresh;
    std::vector<std::pair<Shape, DataType>> entries;
    for (std::size_t i = 0; i < c.entries; ++i)
      entries.push_back({{static_cast<std::int64_t>(i + 1)}, DataType::float32});
    fresh.prewarm(entries);
    const auto all = fresh.cache();
    EXPECT_EQ(all.size(), c.entries);
    for (const auto& [key, list] : all) EXPECT_EQ(list.size(), c.perEntry) << c.entries << " entries";
  }
  MLArrayCache none;
  none.prewarm({});
  EXPECT_TRUE(none.cache().empty());
  // An entry that cannot be allocated is skipped; the others are made.
  MLArrayCache partial;
  // The failed entry leaves no key behind, not even an empty list.
  partial.prewarm({{{-1}, DataType::float32}, {{2}, DataType::int32}});
  EXPECT_EQ(partial.cache().size(), 1u);
  EXPECT_EQ(listed(partial, {2}, DataType::int32), 5u);
  EXPECT_EQ(&MLArrayCache::shared(), &MLArrayCache::shared());
  EXPECT_EQ(MLArrayCache::shared().maxCacheSize(), 100);
}

}  // namespace
}  // namespace vocalith
