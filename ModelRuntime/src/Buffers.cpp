#include "Buffers.hpp"

#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace mlrt::detail {
namespace {

// Smaller blocks come from malloc's own caches quickly enough.
constexpr std::size_t kCachedFrom = std::size_t{16} << 10;
// A kept block serves requests down to this fraction of its size.
constexpr std::size_t kReuseFactor = 4;
// Kept blocks stay below this many bytes in all; past it, blocks are freed.
constexpr std::size_t kCacheLimit = std::size_t{256} << 20;

// Sizes are rounded up to one of eight steps per power of two, so a block
// serves requests up to an eighth smaller than itself.
std::size_t roundedSize(std::size_t bytes) {
  if (bytes < kCachedFrom) return (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
  const std::size_t step = std::bit_floor(bytes) / 8;
  return (bytes + step - 1) / step * step;
}

class BlockCache {
 public:
  ~BlockCache() {
    for (auto& [size, blocks] : free_)
      for (void* block : blocks) std::free(block);
  }

  // A block of `size` bytes or somewhat more; `size` becomes the block's own.
  void* take(std::size_t& size) {
    if (size >= kCachedFrom) {
      std::lock_guard lock(mutex_);
      // The smallest kept block that holds it, up to four times its size: a
      // prediction's values come in a few sizes, and a block kept for one
      // size would otherwise sit idle while a fresh one is taken for another
      // (the peak of a long input's prediction grew by all of them).
      for (auto it = free_.lower_bound(size); it != free_.end() && it->first <= kReuseFactor * size; ++it) {
        if (it->second.empty()) continue;
        void* block = it->second.back();
        it->second.pop_back();
        size = it->first;
        kept_ -= size;
        return block;
      }
    }
    void* block = std::aligned_alloc(64, size);
    if (!block) throw std::bad_alloc();
    return block;
  }

  void give(void* block, std::size_t size) {
    if (size >= kCachedFrom) {
      std::lock_guard lock(mutex_);
      if (kept_ + size <= kCacheLimit) {
        free_[size].push_back(block);
        kept_ += size;
        return;
      }
    }
    std::free(block);
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, std::vector<void*>> free_;
  std::size_t kept_ = 0;
};

// Each block keeps the cache alive, so blocks still held by static objects
// at exit go back to a cache that still exists.
const std::shared_ptr<BlockCache>& cache() {
  static const auto instance = std::make_shared<BlockCache>();
  return instance;
}

struct BlockReturn {
  std::shared_ptr<BlockCache> cache;
  std::size_t size;
  void operator()(void* block) const { cache->give(block, size); }
};

}  // namespace

std::shared_ptr<void> allocateBuffer(std::size_t bytes) {
  std::size_t size = roundedSize(bytes);
  noteAllocation(size);
  const auto& blocks = cache();
  void* block = blocks->take(size);
  // Should the control block fail to allocate, the block is given back.
  return std::shared_ptr<void>(block, BlockReturn{blocks, size});
}

bool isBuffer(const std::shared_ptr<const void>& owner) { return std::get_deleter<BlockReturn>(owner) != nullptr; }

namespace {

// Keeps the caller's array alive for as long as values live in its storage.
struct HandedOver {
  std::shared_ptr<MultiArray> array;
  void operator()(void*) { array.reset(); }
};

}  // namespace

std::shared_ptr<const void> handOver(std::shared_ptr<MultiArray> array) {
  void* data = array->data();
  return std::shared_ptr<void>(data, HandedOver{std::move(array)});
}

std::shared_ptr<MultiArray> handedOverArray(const std::shared_ptr<const void>& owner) {
  const HandedOver* handed = std::get_deleter<HandedOver>(owner);
  return handed ? handed->array : nullptr;
}

bool isWritable(const std::shared_ptr<const void>& owner) {
  return isBuffer(owner) || std::get_deleter<HandedOver>(owner) != nullptr;
}

}  // namespace mlrt::detail
