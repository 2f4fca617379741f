// Model arrays over 64-byte aligned storage whose innermost rows are padded to
// a multiple of 16 elements, views into existing arrays, strided copies and
// half-precision conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/Error.hpp"

namespace vocalith {

struct ANEMemoryUtils {
  static constexpr std::size_t alignment = 64;  // bytes
  static constexpr std::int64_t tileSize = 16;  // elements

  enum class ANEMemoryErrorKind { allocationFailed, invalidShape, unsupportedDataType };
  class ANEMemoryError : public ErrorInfo<ANEMemoryError, ANEMemoryErrorKind> {
   public:
    explicit ANEMemoryError(Kind kind) : ErrorInfo(kind) { setDescription(describe()); }
    std::string describe() const;
  };

  // An array over freshly allocated aligned storage (owned by the array) with
  // the aligned strides of its shape; cleared whole, padding included, when
  // zeroInitialize is set.
  static mlrt::MultiArrayPtr createAlignedArray(const mlrt::Shape& shape, mlrt::DataType dataType, bool zeroInitialize);
  // [] → []; [d] → [1]; otherwise the innermost stride is 1, the next is the
  // innermost size rounded up to 16, and each outer one the product below it.
  static mlrt::Shape alignedStrides(const mlrt::Shape& shape);
  // 2 for float16, 8 for float64, 4 otherwise.
  static std::size_t elementSize(mlrt::DataType dataType);
  // The element capacity of an aligned array of this shape: stride(0) · d0.
  static std::int64_t alignedCapacity(const mlrt::Shape& shape);
  // A view (no copy, no ownership) of `source` from element `offset` on, with
  // the given strides or the aligned strides of `shape`. Throws invalidShape
  // when the view reaches past the source's storage or the offset is negative.
  static mlrt::MultiArrayPtr makeView(const mlrt::MultiArrayPtr& source, std::int64_t offset, const mlrt::Shape& shape,
                                      const std::optional<mlrt::Shape>& strides = std::nullopt);
  // A float16 copy (aligned, same shape) of a float32 array; elements are read
  // and written through both arrays' strides.
  static mlrt::MultiArrayPtr convertToFloat16(const mlrt::MultiArray& array);
  // Copies between arrays of equal shape and type: one block when the strides
  // agree, else one row at a time. Arrays that differ in shape or type are
  // left alone.
  static void copyStrided(const mlrt::MultiArray& source, mlrt::MultiArray& destination);
};

}  // namespace vocalith
