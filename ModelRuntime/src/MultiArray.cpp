/*
 * Holds a typed, strided array of numbers and converts between its storage and plain vectors or
 * spans. Arrays come from make, which owns zeroed aligned memory, or from wrap, which takes a
 * caller's pointer and strides; both check the shape before the constructor runs. Single elements
 * go through offsetOf and then readElement or writeElement, with double as the common type. Bulk
 * reads and writes walk innermost rows with forEachStridedRow, stepping by the last stride, and
 * take block copies where type and step allow. Strides and offsets count elements, not bytes.
 */
#include "mlrt/MultiArray.hpp"

#include "Buffers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "Sizes.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/ModelError.hpp"
#include "mlrt/StridedRows.hpp"

namespace mlrt {
namespace {

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A double represents every value of the four types exactly, so reading loses nothing; any
// rounding happens at the write. The offset is in elements, as offsetOf returns it.
double readElement(const void* data, DataType type, std::int64_t offset) {
  switch (type) {
    case DataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(data)[offset]);
    case DataType::float32: return static_cast<const float*>(data)[offset];
    case DataType::float64: return static_cast<const double*>(data)[offset];
    case DataType::int32: return static_cast<const std::int32_t*>(data)[offset];
  }
  return 0;
}

void writeElement(void* data, DataType type, std::int64_t offset, double value) {
  switch (type) {
    case DataType::float16: static_cast<std::uint16_t*>(data)[offset] = floatToHalf(static_cast<float>(value)); break;
    case DataType::float32: static_cast<float*>(data)[offset] = static_cast<float>(value); break;
    case DataType::float64: static_cast<double*>(data)[offset] = value; break;
    case DataType::int32: {
      // Saturating, and NaN as 0: a plain conversion of those is undefined.
      const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -2147483648.0, 2147483647.0);
      static_cast<std::int32_t*>(data)[offset] = static_cast<std::int32_t>(clamped);
      break;
    }
  }
}

// The step between neighbours in an innermost row.
std::int64_t innerStep(const Shape& strides) { return strides.empty() ? 1 : strides.back(); }

// The element count of a shape, checked.
std::int64_t countOf(const Shape& shape) {
  // Signs are checked before multiplying, as two negative dimensions would give a plausible
  // positive count: -2 times -3 is 6.
  for (auto d : shape)
    if (d < 0) throw ModelError(ModelError::Kind::invalidArray, "negative dimension in shape " + shapeText(shape));
  const auto count = detail::checkedCount(shape);
  if (!count)
    throw ModelError(ModelError::Kind::invalidArray, "shape " + shapeText(shape) + " has more than 2^48 elements");
  return *count;
}

}  // namespace

Shape MultiArray::contiguousStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  // Works from the last dimension outward: shape [2, 3, 4] gives strides [12, 4, 1]. A zero
  // dimension counts as 1 here, so [2, 0, 4] gives [4, 4, 1] rather than strides of zero. The loop
  // condition stops at i = 1, which also covers empty shapes.
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
  return strides;
}

MultiArrayPtr MultiArray::make(Shape shape, DataType dataType) {
  const std::int64_t count = countOf(shape);
  std::size_t bytes = static_cast<std::size_t>(count) * elementSize(dataType);
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. An
  // empty array still gets 64 bytes, so a null result can only mean that the allocation failed.
  bytes = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
  void* data = std::aligned_alloc(64, bytes);
  detail::noteAllocation(bytes);
  if (!data) throw ModelError(ModelError::Kind::invalidArray, "cannot allocate " + std::to_string(bytes) + " bytes");
  std::memset(data, 0, bytes);
  // The strides must be computed before the shape is moved into the constructor call.
  Shape strides = contiguousStrides(shape);
  return MultiArrayPtr(
      new MultiArray(data, std::move(shape), dataType, std::move(strides), [](void* p) { std::free(p); }));
}

// When a check here throws, no array has been built and the deallocator has not been run, so the
// memory remains the caller's to release.
MultiArrayPtr MultiArray::wrap(void* data, Shape shape, DataType dataType, Shape strides, Deallocator deallocator) {
  if (strides.size() != shape.size())
    throw ModelError(ModelError::Kind::invalidArray,
                     "strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
  const std::int64_t count = countOf(shape);
  // The last element addressed must be reachable without overflow.
  std::optional<std::int64_t> reach = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (strides[i] < 0) throw ModelError(ModelError::Kind::invalidArray, "negative stride in " + shapeText(strides));
    // With a zero dimension nothing is addressed, and shape[i] - 1 would be -1, so the reach stays
    // 0. Otherwise it sums the offset of the last element: shape [2, 3] with strides [4, 1]
    // reaches 1 * 4 + 2 * 1 = 6. Once a step overflows, reach is empty and stays so through the
    // remaining dimensions, whose strides are still checked for sign.
    if (count > 0 && reach) {
      const auto step = detail::checkedMul(shape[i] - 1, strides[i]);
      reach = step ? detail::checkedAdd(*reach, *step) : std::nullopt;
    }
  }
  // The division by 8 leaves room to turn the offset into bytes for the widest element, float64.
  if (!reach || *reach > std::numeric_limits<std::int64_t>::max() / 8)
    throw ModelError(ModelError::Kind::invalidArray,
                     "strides " + shapeText(strides) + " reach too far for shape " + shapeText(shape));
  if (!data && count > 0)
    throw ModelError(ModelError::Kind::invalidArray, "null data pointer for shape " + shapeText(shape));
  return MultiArrayPtr(new MultiArray(data, std::move(shape), dataType, std::move(strides), std::move(deallocator)));
}

MultiArray::MultiArray(void* data, Shape shape, DataType dataType, Shape strides, Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      deallocator_(std::move(deallocator)) {
  // Starting from 1 makes an empty shape a scalar with one element.
  count_ = 1;
  for (auto d : shape_) count_ *= d;
}

MultiArray::~MultiArray() {
  // Without a deallocator the array only borrows its memory and leaves it untouched here.
  if (deallocator_) deallocator_(data_);
}

// Counts the elements from the first to the last one addressed, gaps included: shape [2, 3] with
// strides [4, 1] spans 7 although it holds 6. An empty array returns early, since its shape[i] - 1
// terms would be negative.
std::int64_t MultiArray::storageSpan() const {
  if (count_ == 0) return 0;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < shape_.size(); ++i) last += (shape_[i] - 1) * strides_[i];
  return last + 1;
}

// Strides are compared exactly, so a dimension of size 1 with an unusual stride makes an array of
// several elements count as not contiguous, even if its elements lie side by side.
bool MultiArray::isContiguous() const { return count_ <= 1 || strides_ == contiguousStrides(shape_); }

std::int64_t MultiArray::offsetOf(std::int64_t linearIndex) const {
  std::int64_t offset = 0;
  // Peels coordinates off the row-major index, last dimension first. For shape [2, 3] with strides
  // [4, 1], index 4 gives column 4 % 3 = 1, then row 4 / 3 = 1, so the offset is 1 + 4 = 5. The
  // index must lie in [0, count), as nothing here checks it; a larger one wraps around.
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t d = shape_[i];
    offset += (linearIndex % d) * strides_[i];
    linearIndex /= d;
  }
  return offset;
}

std::int64_t MultiArray::offsetOf(std::span<const std::int64_t> indices) const {
  std::int64_t offset = 0;
  // Missing trailing indices count as 0 and surplus ones are ignored; the values themselves are
  // not checked against the shape.
  for (std::size_t i = 0; i < indices.size() && i < strides_.size(); ++i) offset += indices[i] * strides_[i];
  return offset;
}

double MultiArray::value(std::int64_t linearIndex) const {
  return readElement(data_, dataType_, offsetOf(linearIndex));
}
double MultiArray::value(std::initializer_list<std::int64_t> indices) const {
  return readElement(data_, dataType_, offsetOf(std::span<const std::int64_t>(indices.begin(), indices.size())));
}
void MultiArray::setValue(std::int64_t linearIndex, double v) {
  writeElement(data_, dataType_, offsetOf(linearIndex), v);
}
void MultiArray::setValue(std::initializer_list<std::int64_t> indices, double v) {
  writeElement(data_, dataType_, offsetOf(std::span<const std::int64_t>(indices.begin(), indices.size())), v);
}

std::vector<float> MultiArray::toFloats() const {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(count_));
  const std::int64_t step = innerStep(strides_);
  forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
    // Floats at unit steps need no conversion, so the whole row is appended at once; other types
    // and steps go element by element.
    if (dataType_ == DataType::float32 && step == 1) {
      const float* p = static_cast<const float*>(data_) + offset;
      out.insert(out.end(), p, p + length);
      return;
    }
    for (std::int64_t i = 0; i < length; ++i)
      out.push_back(static_cast<float>(readElement(data_, dataType_, offset + i * step)));
  });
  return out;
}

std::vector<std::int32_t> MultiArray::toInt32s() const {
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(count_));
  const std::int64_t step = innerStep(strides_);
  forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
    // Values pass through double, and the cast drops fractions toward zero.
    for (std::int64_t i = 0; i < length; ++i)
      out.push_back(static_cast<std::int32_t>(readElement(data_, dataType_, offset + i * step)));
  });
  return out;
}

void MultiArray::assign(std::span<const float> values) {
  if (static_cast<std::int64_t>(values.size()) != count_)
    throw ModelError(ModelError::Kind::invalidArray,
                     std::to_string(values.size()) + " values for " + std::to_string(count_) + " elements");
  // k runs on across rows, so the values are consumed in the order in which toFloats walks the
  // same array. The size check above guarantees that k never passes the end of the span.
  std::size_t k = 0;
  const std::int64_t step = innerStep(strides_);
  forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
    if (dataType_ == DataType::float32 && step == 1) {
      std::memcpy(static_cast<float*>(data_) + offset, values.data() + k,
                  static_cast<std::size_t>(length) * sizeof(float));
      k += static_cast<std::size_t>(length);
      return;
    }
    for (std::int64_t i = 0; i < length; ++i) writeElement(data_, dataType_, offset + i * step, values[k++]);
  });
}

void MultiArray::assign(std::span<const std::int32_t> values) {
  if (static_cast<std::int64_t>(values.size()) != count_)
    throw ModelError(ModelError::Kind::invalidArray,
                     std::to_string(values.size()) + " values for " + std::to_string(count_) + " elements");
  std::size_t k = 0;
  const std::int64_t step = innerStep(strides_);
  forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
    // There is no block path for int32 storage here; each value goes through writeElement, which
    // also rounds it where the array holds a narrower float type.
    for (std::int64_t i = 0; i < length; ++i) writeElement(data_, dataType_, offset + i * step, values[k++]);
  });
}

void MultiArray::fill(double v) {
  // The common layouts without a conversion per element.
  if (dataType_ == DataType::float32 || dataType_ == DataType::int32) {
    const float f = static_cast<float>(v);
    const auto i = static_cast<std::int32_t>(v);
    const std::int64_t step = innerStep(strides_);
    forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
      if (dataType_ == DataType::float32) {
        float* p = static_cast<float*>(data_) + offset;
        if (step == 1)
          std::fill(p, p + length, f);
        else
          for (std::int64_t k = 0; k < length; ++k) p[k * step] = f;
      } else {
        std::int32_t* p = static_cast<std::int32_t*>(data_) + offset;
        if (step == 1)
          std::fill(p, p + length, i);
        else
          for (std::int64_t k = 0; k < length; ++k) p[k * step] = i;
      }
    });
    return;
  }
  const std::int64_t step = innerStep(strides_);
  forEachStridedRow(shape_, strides_, [&](std::int64_t offset, std::int64_t length) {
    for (std::int64_t i = 0; i < length; ++i) writeElement(data_, dataType_, offset + i * step, v);
  });
}

void MultiArray::copyFrom(const MultiArray& source) {
  if (source.shape() != shape_)
    throw ModelError(ModelError::Kind::invalidArray,
                     "cannot copy shape " + shapeText(source.shape()) + " into shape " + shapeText(shape_));
  // Equal strides alone are not enough for one block copy: with gaps between rows, count_ elements
  // from the start would cover the gaps and miss the end. Shape [2, 3] with strides [4, 1] holds 6
  // elements but spans 7.
  if (source.dataType() == dataType_ && source.strides() == strides_ && isContiguous()) {
    std::memcpy(data_, source.data(), static_cast<std::size_t>(count_) * elementSize(dataType_));
    return;
  }
  // Row by row through both layouts; rows of one type at unit steps as blocks.
  const std::int64_t fromStep = innerStep(source.strides()), toStep = innerStep(strides_);
  const bool sameType = source.dataType() == dataType_;
  const auto size = static_cast<std::int64_t>(elementSize(dataType_));
  // Offsets from the row walk count elements, so the block copy through these byte pointers
  // multiplies them by the element size, while readElement and writeElement take them unscaled.
  const auto* from = static_cast<const char*>(source.data());
  auto* to = static_cast<char*>(data_);
  forEachStridedRow(shape_, source.strides(), strides_, [&](std::int64_t at, std::int64_t into, std::int64_t length) {
    if (sameType && fromStep == 1 && toStep == 1) {
      std::memcpy(to + into * size, from + at * size, static_cast<std::size_t>(length * size));
      return;
    }
    // Differing types convert through double under writeElement's rules, so a float source copied
    // into int32 is truncated and saturated.
    for (std::int64_t j = 0; j < length; ++j)
      writeElement(data_, dataType_, into + j * toStep, readElement(from, source.dataType(), at + j * fromStep));
  });
}

}  // namespace mlrt
