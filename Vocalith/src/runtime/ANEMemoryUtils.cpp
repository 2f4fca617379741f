/*
 * Computes strides whose rows are padded to whole tiles, and allocates, views, converts and copies
 * tensors laid out that way. alignedStrides sets the layout, and both the allocation size and the
 * default view layout derive from it. Strides and offsets count elements and become bytes only
 * just before memory is touched. The functions keep no state between calls.
 */
#include "vocalith/runtime/ANEMemoryUtils.hpp"

#include "mlrt/StridedRows.hpp"

#include <cstdlib>
#include <cstring>

namespace vocalith {
namespace {

// Counts the padding after the last row too, which makes it the size to allocate rather than the
// last element used.
std::int64_t span(const mlrt::Shape& shape, const mlrt::Shape& strides) {
  return shape.empty() ? 0 : strides[0] * shape[0];
}

// Elements from the first to one past the last addressed element.
std::int64_t reach(const mlrt::Shape& shape, const mlrt::Shape& strides) {
  std::int64_t last = 0;
  // For shape {2, 3} and strides {16, 1} the last element sits at 16 + 2 = 18, so the reach is 19
  // while span gives 32. Any zero dimension means nothing is addressed.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    last += (shape[i] - 1) * strides[i];
  }
  return last + 1;
}

}  // namespace

std::string ANEMemoryUtils::ANEMemoryError::describe() const {
  return "The operation couldn\u2019t be completed. (Vocalith.ANEMemoryUtils.ANEMemoryError error " +
         std::to_string(static_cast<int>(kind())) + ".)";
}

mlrt::Shape ANEMemoryUtils::alignedStrides(const mlrt::Shape& shape) {
  const std::size_t n = shape.size();
  if (n == 0) return {};
  // A single dimension has no rows to pad, so it stays dense.
  if (n == 1) return {1};
  mlrt::Shape strides(n, 1);
  // Only the row length is rounded up; outer strides are multiples of it. With a tile of 16, shape
  // {2, 3, 20} gets a row stride of 32 and strides {96, 32, 1}.
  strides[n - 2] = (shape[n - 1] + tileSize - 1) / tileSize * tileSize;
  // Runs from n - 3 down to 0, since each stride needs the one inside it. With two dimensions the
  // body does not run.
  for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  return strides;
}

std::size_t ANEMemoryUtils::elementSize(mlrt::DataType dataType) { return mlrt::elementSize(dataType); }

std::int64_t ANEMemoryUtils::alignedCapacity(const mlrt::Shape& shape) { return span(shape, alignedStrides(shape)); }

mlrt::MultiArrayPtr ANEMemoryUtils::createAlignedArray(const mlrt::Shape& shape, mlrt::DataType dataType,
                                                       bool zeroInitialize) {
  for (auto d : shape)
    if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  const mlrt::Shape strides = alignedStrides(shape);
  std::size_t bytes = static_cast<std::size_t>(span(shape, strides)) * elementSize(dataType);
  // An empty tensor still gets one alignment unit, because posix_memalign may return null for size
  // zero, which the check below would take for a failure.
  bytes = bytes == 0 ? alignment : (bytes + alignment - 1) / alignment * alignment;
  void* data = nullptr;
  if (posix_memalign(&data, alignment, bytes) != 0 || !data)
    throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  // Clears the padding as well as the elements. Without this the contents are indeterminate, so
  // the caller has to write each element before reading it.
  if (zeroInitialize) std::memset(data, 0, bytes);
  try {
    return mlrt::MultiArray::wrap(data, shape, dataType, strides, [](void* p) { std::free(p); });
  } catch (...) {
    std::free(data);
    throw;
  }
}

mlrt::MultiArrayPtr ANEMemoryUtils::makeView(const mlrt::MultiArrayPtr& source, std::int64_t offset,
                                             const mlrt::Shape& shape, const std::optional<mlrt::Shape>& strides) {
  const mlrt::Shape viewStrides = strides ? *strides : alignedStrides(shape);
  if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] < 0 || viewStrides[i] < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  // The first dimension's span, or the true reach when strides are not
  // ordered outermost first.
  const std::int64_t viewSpan = std::max(span(shape, viewStrides), reach(shape, viewStrides));
  const std::int64_t sourceSpan = span(source->shape(), source->strides());
  if (sourceSpan < offset + viewSpan) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  auto* base = static_cast<char*>(source->data()) + offset * static_cast<std::int64_t>(elementSize(source->dataType()));
  // The view frees nothing; it keeps its source alive.
  return mlrt::MultiArray::wrap(base, shape, source->dataType(), viewStrides, [keep = source](void*) {});
}

mlrt::MultiArrayPtr ANEMemoryUtils::convertToFloat16(const mlrt::MultiArray& array) {
  if (array.dataType() != mlrt::DataType::float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
  // Zeroing is skipped because the copy below overwrites the elements; the row padding stays
  // unset.
  auto result = createAlignedArray(array.shape(), mlrt::DataType::float16, false);
  result->copyFrom(array);
  return result;
}

void ANEMemoryUtils::copyStrided(const mlrt::MultiArray& source, mlrt::MultiArray& destination) {
  const auto& shape = source.shape();
  const std::size_t n = shape.size();
  // A mismatch returns silently and leaves the destination as it was.
  if (n == 0 || shape != destination.shape() || source.dataType() != destination.dataType()) return;
  // The byte copies below need adjacent elements within a row, so any other inner stride goes
  // through the element-wise copy.
  if (source.strides()[n - 1] != 1 || destination.strides()[n - 1] != 1) {
    destination.copyFrom(source);
    return;
  }
  const auto e = static_cast<std::int64_t>(elementSize(source.dataType()));
  const auto* from = static_cast<const char*>(source.data());
  auto* to = static_cast<char*>(destination.data());
  // Equal layouts allow one block copy, which takes the row padding along.
  if (source.strides() == destination.strides()) {
    std::memcpy(to, from, static_cast<std::size_t>(source.strides()[0] * shape[0] * e));
    return;
  }
  const auto rowBytes = static_cast<std::size_t>(shape[n - 1] * e);
  // The two row starts arrive as element offsets, hence the scaling by e. Only rowBytes are
  // copied, so destination padding is not written.
  mlrt::forEachStridedRow(
      shape, source.strides(), destination.strides(),
      [&](std::int64_t s, std::int64_t d, std::int64_t) { std::memcpy(to + d * e, from + s * e, rowBytes); });
}

}  // namespace vocalith
