/*
 * Reuses arrays instead of making a new one for each request. Idle arrays wait in lists keyed by
 * data type and shape: rent takes the last one of the matching list or asks the factory, and
 * recycle files an array under the key read from the array itself. An array that is rented out is
 * not tracked, so it comes back only if the caller recycles it.
 */
#include "vocalith/tts/kokoro/KokoroMultiArrayPool.hpp"

#include <cstring>

namespace vocalith {

// The number is part of the pool key and keeps arrays of equal shape but different element type in
// separate lists.
std::int64_t KokoroMultiArrayKey::rawValue(mlrt::DataType dataType) {
  switch (dataType) {
    case mlrt::DataType::float32: return 65568;
    case mlrt::DataType::float64: return 65600;
    case mlrt::DataType::float16: return 65552;
    case mlrt::DataType::int32: return 131104;
  }
  return 0;
}

KokoroMultiArrayPool::KokoroMultiArrayPool(Factory factory) : factory_(std::move(factory)) {
  if (!factory_)
    factory_ = [](const mlrt::Shape& shape, mlrt::DataType type) { return mlrt::MultiArray::make(shape, type); };
}

void KokoroMultiArrayPool::clear(mlrt::MultiArray& array) {
  if (array.count() <= 0) return;
  // Strided arrays are cleared over their whole storage span.
  const std::int64_t elements = array.isContiguous() ? array.count() : array.storageSpan();
  // All-zero bytes are the value zero for these number types. A contiguous 2 by 3 float32 array
  // clears 6 * 4 = 24 bytes.
  std::memset(array.data(), 0, static_cast<std::size_t>(elements) * mlrt::elementSize(array.dataType()));
}

mlrt::MultiArrayPtr KokoroMultiArrayPool::rent(const mlrt::Shape& shape, mlrt::DataType dataType, bool zeroFill) {
  mlrt::MultiArrayPtr array;
  {
    std::lock_guard lock(mutex_);
    const auto it = storage_.find(KokoroMultiArrayKey{KokoroMultiArrayKey::rawValue(dataType), shape});
    if (it != storage_.end() && !it->second.empty()) {
      array = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  // The factory runs after the lock is released, so a slow allocation does not hold up other users
  // of the pool.
  if (!array) array = factory_(shape, dataType);
  if (zeroFill) clear(*array);
  return array;
}

void KokoroMultiArrayPool::recycle(mlrt::MultiArrayPtr array, bool zeroFill) {
  if (!array) return;
  if (zeroFill) clear(*array);
  // The key is built while the array is still owned here, since the pointer is moved away below.
  KokoroMultiArrayKey key{KokoroMultiArrayKey::rawValue(array->dataType()), array->shape()};
  std::lock_guard lock(mutex_);
  storage_[std::move(key)].push_back(std::move(array));
}

// The count is a target for idle arrays, not a number to add: with 2 in the list and a count of 5,
// 3 are made.
void KokoroMultiArrayPool::preallocate(const mlrt::Shape& shape, mlrt::DataType dataType, std::int64_t count,
                                       bool zeroFill) {
  if (count < 1) return;
  const KokoroMultiArrayKey key{KokoroMultiArrayKey::rawValue(dataType), shape};
  std::lock_guard lock(mutex_);
  std::vector<mlrt::MultiArrayPtr>& list = storage_[key];
  const auto wanted = static_cast<std::size_t>(count);
  if (list.size() >= wanted) return;
  // New arrays are gathered apart from the list, so a factory that throws leaves the list as it
  // was.
  std::vector<mlrt::MultiArrayPtr> made;
  made.reserve(wanted - list.size());
  while (list.size() + made.size() < wanted) {
    auto array = factory_(shape, dataType);
    if (zeroFill) clear(*array);
    made.push_back(std::move(array));
  }
  for (auto& array : made) list.push_back(std::move(array));
}

std::size_t KokoroMultiArrayPool::pooledCount(const mlrt::Shape& shape, mlrt::DataType dataType) const {
  std::lock_guard lock(mutex_);
  const auto it = storage_.find(KokoroMultiArrayKey{KokoroMultiArrayKey::rawValue(dataType), shape});
  return it == storage_.end() ? 0 : it->second.size();
}

}  // namespace vocalith
