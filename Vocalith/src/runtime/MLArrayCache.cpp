/*
 * Recycles zeroed arrays, listed by shape and element type, behind one mutex. getArray removes an
 * array from its list or allocates one, and returnArray clears it and lists it again. A caller
 * must stop using an array once it is returned, since the next getArray may hand it to someone
 * else.
 */
#include "vocalith/runtime/MLArrayCache.hpp"

#include <algorithm>

#include "vocalith/runtime/ANEMemoryUtils.hpp"

namespace vocalith {

MLArrayCache& MLArrayCache::shared() {
  static MLArrayCache instance(100);
  return instance;
}

mlrt::MultiArrayPtr MLArrayCache::getArray(const mlrt::Shape& shape, mlrt::DataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  if (it != cache_.end() && !it->second.empty()) {
    auto array = it->second.back();
    it->second.pop_back();  // an emptied list stays listed
    return array;
  }
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const mlrt::MultiArrayPtr& array) {
  if (!array) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array->shape(), array->dataType()};
  auto it = cache_.find(key);
  const std::size_t listed = it == cache_.end() ? 0 : it->second.size();
  const std::size_t keys = cache_.size();
  // Listed keys share the capacity evenly, emptied lists included: with capacity 100 and 8 keys,
  // each list holds up to 12. Beyond 100 keys the quotient is 0 and returned arrays are simply
  // released.
  const std::size_t limit =
      keys <= 1 ? static_cast<std::size_t>(maxCacheSize_) : static_cast<std::size_t>(maxCacheSize_) / keys;
  if (listed >= limit) return;
  // Clearing must come before listing, because getArray hands out listed arrays without zeroing
  // them.
  array->fill(0.0);  // every logical element, through the strides
  cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<mlrt::Shape, mlrt::DataType>>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mutex_);
  const std::size_t n = entries.size();
  // At most 5 each, less when the capacity is split thinner: 100 over 30 entries gives 3.
  const std::size_t perEntry = n == 1 ? 5 : std::min<std::size_t>(5, static_cast<std::size_t>(maxCacheSize_) / n);
  for (const auto& [shape, dataType] : entries) {
    std::vector<mlrt::MultiArrayPtr> arrays;
    try {
      for (std::size_t i = 0; i < perEntry; ++i)
        arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
    } catch (const std::exception&) {
      continue;  // this entry keeps its previous list
    }
    cache_[CacheKey{shape, dataType}] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::map<MLArrayCache::CacheKey, std::vector<mlrt::MultiArrayPtr>> MLArrayCache::cache() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace vocalith
