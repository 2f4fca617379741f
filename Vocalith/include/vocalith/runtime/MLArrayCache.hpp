// The shared cache of model input arrays, in lists by shape and data type.
// A caller takes an array before a prediction and gives it back afterwards;
// the cache clears it on return. Operations run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace vocalith {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    mlrt::DataType dataType = mlrt::DataType::float32;
    bool operator==(const CacheKey&) const = default;
    auto operator<=>(const CacheKey&) const = default;
  };

  explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

  // The process-wide cache (maxCacheSize 100).
  static MLArrayCache& shared();

  // The last array listed under the key, or a new zero-filled aligned array
  // (not listed until returned). Allocation errors pass through, the cache unchanged.
  mlrt::MultiArrayPtr getArray(const mlrt::Shape& shape, mlrt::DataType dataType);
  // Clears the array and lists it for reuse, or drops it when its list is full.
  void returnArray(const mlrt::MultiArrayPtr& array);
  // Replaces each entry's list with a few new zero-filled arrays.
  void prewarm(const std::vector<std::pair<mlrt::Shape, mlrt::DataType>>& entries);
  void clear();

  int maxCacheSize() const { return maxCacheSize_; }
  // A copy of the lists, for inspection.
  std::map<CacheKey, std::vector<mlrt::MultiArrayPtr>> cache() const;

 private:
  std::map<CacheKey, std::vector<mlrt::MultiArrayPtr>> cache_;
  int maxCacheSize_;
  mutable std::mutex mutex_;
};

}  // namespace vocalith
