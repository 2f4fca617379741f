// Model input arrays kept for reuse, filed by element type and shape, so the
// Kokoro synthesizer does not allocate fresh inputs for every chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "mlrt/MultiArray.hpp"

namespace vocalith {

struct KokoroMultiArrayKey {
  // The raw value of the element type: 65568 float32, 65600 float64, 65552
  // float16, 131104 int32 (see rawValue).
  std::int64_t dataTypeRawValue = 0;
  mlrt::Shape shape;

  static std::int64_t rawValue(mlrt::DataType dataType);
  auto operator<=>(const KokoroMultiArrayKey&) const = default;
  bool operator==(const KokoroMultiArrayKey&) const = default;
};

// Thread safety: every operation takes the pool's mutex. An array belongs to
// one caller between its rent and its recycle, so no two renters share one.
class KokoroMultiArrayPool {
 public:
  using Factory = std::function<mlrt::MultiArrayPtr(const mlrt::Shape&, mlrt::DataType)>;

  // New arrays come from `factory` (mlrt::MultiArray::make by default).
  explicit KokoroMultiArrayPool(Factory factory = {});
  KokoroMultiArrayPool(const KokoroMultiArrayPool&) = delete;
  KokoroMultiArrayPool& operator=(const KokoroMultiArrayPool&) = delete;

  // The array given back last under the key, else a new one (its contents
  // undefined); zeroed when `zeroFill`. Throws the factory's error.
  mlrt::MultiArrayPtr rent(const mlrt::Shape& shape, mlrt::DataType dataType, bool zeroFill);
  // Files the array under its own type and shape, zeroed first when asked.
  void recycle(mlrt::MultiArrayPtr array, bool zeroFill);
  // Tops the key's list up to `count` arrays. When one cannot be made,
  // throws and adds none of this call's arrays.
  void preallocate(const mlrt::Shape& shape, mlrt::DataType dataType, std::int64_t count, bool zeroFill);

  // Arrays pooled under a key now.
  std::size_t pooledCount(const mlrt::Shape& shape, mlrt::DataType dataType) const;

  // Zeroes an array's storage (nothing for an array without elements).
  static void clear(mlrt::MultiArray& array);

 private:
  Factory factory_;
  mutable std::mutex mutex_;
  std::map<KokoroMultiArrayKey, std::vector<mlrt::MultiArrayPtr>> storage_;
};

}  // namespace vocalith
