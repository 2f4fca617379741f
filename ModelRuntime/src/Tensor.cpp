/*
 * Holds tensor elements as 32-bit floats, 32-bit integers or a string, whatever the scalar type.
 * The public constructors check the count against the shape, fit the values to the type and hand
 * the array to a shared owner, so copies, reshapes and views point at the same elements.
 * TensorStorage sets the fields directly for code that brings or fills its own memory, and
 * DeferredFloats puts off computing values until they are first read.
 */
#include "mlrt/Tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "Buffers.hpp"
#include "ElementTypes.hpp"
#include "Kernel.hpp"
#include "Sizes.hpp"
#include "TensorStorage.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt {
namespace {

// Indexed by the numeric value of ScalarType, so the order must follow the enum.
constexpr std::string_view kScalarNames[] = {
    "fp16", "fp32", "fp64",  "int8",  "uint8", "int16", "uint16", "int32",  "int64",  "bool",      "string",
    "bf16", "int4", "uint1", "uint2", "uint3", "uint4", "uint6",  "uint32", "uint64", "fp8e4m3fn", "fp8e5m2"};

// A shape without dimensions has one element and a zero size gives none: [2, 3, 4] gives 24, []
// gives 1 and [5, 0] gives 0.
std::int64_t product(const Shape& shape) {
  const auto n = detail::checkedCount(shape);
  if (!n)
    throw ModelError(ModelError::Kind::invalidArray,
                     "shape " + detail::shapeString(shape) + " has a negative size or more than 2^48 elements");
  return *n;
}

void checkCount(const Shape& shape, std::size_t count) {
  if (product(shape) != static_cast<std::int64_t>(count))
    throw ModelError(ModelError::Kind::invalidArray,
                     std::to_string(count) + " values for a tensor of " + std::to_string(product(shape)) + " elements");
}

// The integer types whose values are kept inside their range (the older
// 8 and 16-bit types keep int32's, as before).
bool isNarrow(ScalarType type) {
  return detail::subByteBits(type) > 0 || type == ScalarType::uint32 || type == ScalarType::uint64;
}

std::int32_t castToInt(float v, ScalarType type) {
  if (std::isnan(v)) return 0;
  // Tested before truncation, so 0.5 becomes 1.
  if (type == ScalarType::boolean) return v != 0.0f ? 1 : 0;
  const double t = std::trunc(static_cast<double>(v));
  // The range is checked before the cast, because converting an out-of-range value to an integer
  // is undefined. For int32, -2.7 gives -2 and 3e9 gives 2147483647; double holds both int32
  // limits exactly, which float does not.
  const auto [low, high] = detail::integerRange(isNarrow(type) ? type : ScalarType::int32);
  if (t >= static_cast<double>(high)) return static_cast<std::int32_t>(high);
  if (t <= static_cast<double>(low)) return static_cast<std::int32_t>(low);
  return static_cast<std::int32_t>(t);
}

template <typename T>
std::pair<std::shared_ptr<const void>, const void*> own(std::vector<T> values) {
  detail::noteAllocation(values.size() * sizeof(T));
  auto owner = std::make_shared<const std::vector<T>>(std::move(values));
  // Stays valid for as long as the owner lives, since the const vector cannot reallocate.
  const void* data = owner->data();
  return {std::move(owner), data};
}

}  // namespace

std::string_view scalarTypeName(ScalarType type) { return kScalarNames[static_cast<int>(type)]; }

std::optional<ScalarType> scalarTypeFromName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kScalarNames)); ++i)
    if (kScalarNames[i] == name) return static_cast<ScalarType>(i);
  return std::nullopt;
}

bool isFloating(ScalarType type) {
  return type == ScalarType::fp16 || type == ScalarType::fp32 || type == ScalarType::fp64 || type == ScalarType::bf16 ||
         type == ScalarType::fp8e4m3fn || type == ScalarType::fp8e5m2;
}

Tensor::Tensor(ScalarType type, Shape shape, std::vector<float> values) : type_(type), shape_(std::move(shape)) {
  checkCount(shape_, values.size());
  if (isFloating(type)) {
    if (detail::roundsValues(type))
      for (auto& v : values) v = detail::roundTo(type, v);
    storage_ = Storage::floats;
    std::tie(owner_, data_) = own(std::move(values));
  } else {
    std::vector<std::int32_t> ints(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ints[i] = castToInt(values[i], type);
    storage_ = Storage::ints;
    std::tie(owner_, data_) = own(std::move(ints));
  }
}

Tensor::Tensor(ScalarType type, Shape shape, std::vector<std::int32_t> values) : type_(type), shape_(std::move(shape)) {
  checkCount(shape_, values.size());
  if (isFloating(type)) {
    // Float holds every whole number exactly only up to 2^24, so 16777217 becomes 16777216.
    std::vector<float> floats(values.begin(), values.end());
    if (detail::roundsValues(type))
      for (auto& v : floats) v = detail::roundTo(type, v);
    storage_ = Storage::floats;
    std::tie(owner_, data_) = own(std::move(floats));
  } else {
    if (type == ScalarType::boolean)
      for (auto& v : values) v = v != 0;
    else if (isNarrow(type)) {
      const auto [low, high] = detail::integerRange(type);
      // With a range of 0 to 15, 20 becomes 15 and -3 becomes 0.
      for (auto& v : values) v = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, low, high));
    }
    storage_ = Storage::ints;
    std::tie(owner_, data_) = own(std::move(values));
  }
}

Tensor Tensor::intList(std::vector<std::int32_t> values) {
  // Read before the call, because the order in which arguments are evaluated is not fixed and the
  // vector might already be moved from.
  const auto n = static_cast<std::int64_t>(values.size());
  return Tensor(ScalarType::int32, {n}, std::move(values));
}

Tensor Tensor::string(std::string value) {
  Tensor t;
  t.type_ = ScalarType::string;
  t.string_ = std::move(value);
  t.storage_ = Storage::string;
  return t;
}

Tensor Tensor::fromMultiArray(const MultiArray& array) {
  switch (array.dataType()) {
    case DataType::int32: return Tensor(ScalarType::int32, array.shape(), array.toInt32s());
    case DataType::float16: return Tensor(ScalarType::fp16, array.shape(), array.toFloats());
    case DataType::float64: return Tensor(ScalarType::fp64, array.shape(), array.toFloats());
    case DataType::float32: break;
  }
  return Tensor(ScalarType::fp32, array.shape(), array.toFloats());
}

std::int64_t Tensor::count() const { return storage_ == Storage::string ? 1 : product(shape_); }

// Valid only while the owner is a DeferredFloats, as TensorStorage::deferred() sets it up. The
// first call computes the values.
const void* Tensor::deferredData() const { return static_cast<const detail::DeferredFloats*>(owner_.get())->values(); }

// The span owns nothing: it lasts while some tensor still shares the storage. Other storage kinds
// give an empty span.
std::span<const float> Tensor::floatValues() const {
  return isFloat() ? std::span<const float>(floatData(), static_cast<std::size_t>(count())) : std::span<const float>();
}

std::span<const std::int32_t> Tensor::intValues() const {
  return storage_ == Storage::ints ? std::span<const std::int32_t>(intData(), static_cast<std::size_t>(count()))
                                   : std::span<const std::int32_t>();
}

std::vector<float> Tensor::asFloats() const {
  if (isFloat()) {
    const auto values = floatValues();
    return std::vector<float>(values.begin(), values.end());
  }
  const auto ints = intValues();
  return std::vector<float>(ints.begin(), ints.end());
}

std::vector<std::int32_t> Tensor::asInts() const {
  if (storage_ == Storage::ints) {
    const auto values = intValues();
    return std::vector<std::int32_t>(values.begin(), values.end());
  }
  std::vector<std::int32_t> out;
  const auto floats = floatValues();
  out.reserve(floats.size());
  for (float v : floats) out.push_back(castToInt(v, ScalarType::int32));
  return out;
}

// An empty or string tensor gives 0.
double Tensor::scalarValue() const {
  if (const auto f = floatValues(); !f.empty()) return f[0];
  if (const auto i = intValues(); !i.empty()) return i[0];
  return 0;
}

// Shares the elements and changes only the shape, so [2, 6] can become [3, 4] without a copy.
Tensor Tensor::reshaped(Shape shape) const {
  if (product(shape) != count())
    throw ModelError(ModelError::Kind::predictionFailed,
                     "cannot reshape " + std::to_string(count()) + " elements to " + std::to_string(product(shape)));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::cast(ScalarType type) const {
  if (type == type_ || isString()) return *this;
  if (isFloating(type)) return Tensor(type, shape_, asFloats());
  // Passes the floats on so that the target type's own rules apply: 0.5 cast to bool becomes 1,
  // where going through asInts() would give 0.
  if (isFloat()) return Tensor(type, shape_, asFloats());
  return Tensor(type, shape_, asInts());
}

void Tensor::writeTo(MultiArray& array) const {
  if (array.shape() != shape_)
    throw ModelError(ModelError::Kind::invalidArray, "output shape does not match the backing array's shape");
  if (isFloat() && array.dataType() != DataType::int32) {
    array.assign(floatValues());
  } else if (storage_ == Storage::ints && array.dataType() == DataType::int32) {
    array.assign(intValues());
  } else if (isFloat()) {
    array.assign(asInts());
  } else {
    array.assign(asFloats());
  }
}

namespace detail {

// Takes the memory as it is, without checking the count or rounding: data must hold a four-byte
// element for each position of the shape, and owner must keep it alive.
Tensor TensorStorage::inPlace(ScalarType type, Shape shape, std::shared_ptr<const void> owner, const void* data) {
  Tensor t;
  t.type_ = type;
  t.shape_ = std::move(shape);
  t.storage_ = isFloating(type) ? Tensor::Storage::floats : Tensor::Storage::ints;
  t.owner_ = std::move(owner);
  t.data_ = data;
  return t;
}

Tensor TensorStorage::allocate(ScalarType type, Shape shape, void*& data) {
  Tensor t;
  t.type_ = type;
  t.shape_ = std::move(shape);
  t.storage_ = isFloating(type) ? Tensor::Storage::floats : Tensor::Storage::ints;
  static_assert(sizeof(float) == sizeof(std::int32_t));
  // A bad shape throws here, before anything is allocated. One element size serves both floats and
  // integers.
  auto buffer = allocateBuffer(static_cast<std::size_t>(product(t.shape_)) * sizeof(float));
  data = buffer.get();
  t.data_ = data;
  t.owner_ = std::move(buffer);
  return t;
}

// The offset counts elements, not bytes: 6 moves the pointer by 24 bytes. The caller must keep
// offset and shape within the source.
Tensor TensorStorage::view(const Tensor& source, std::int64_t offset, Shape shape) {
  Tensor t = source;
  t.shape_ = std::move(shape);
  t.data_ = static_cast<const char*>(data(source)) + offset * static_cast<std::int64_t>(sizeof(float));
  // The pointer now leads straight to the elements, while the copied owner keeps deferred values
  // alive.
  t.deferred_ = false;
  return t;
}

DeferredFloats::DeferredFloats(std::size_t count, std::function<void(float*)> make)
    : count_(count), make_(std::move(make)) {}

const float* DeferredFloats::values() const {
  // Concurrent first readers wait for one computation. If make_ throws, the flag stays unset and
  // make_ is kept, so the next call tries again.
  std::call_once(once_, [this] {
    // Left uninitialised, so make_ must write all count_ elements.
    values_ = std::make_unique_for_overwrite<float[]>(count_);
    noteAllocation(count_ * sizeof(float));
    make_(values_.get());
    // Frees whatever the function captured once the values exist.
    make_ = nullptr;
  });
  return values_.get();
}

// Leaves data_ unset until the values are asked for. The type must be a floating one, and the
// values must match the shape's count.
Tensor TensorStorage::deferred(ScalarType type, Shape shape, std::shared_ptr<const DeferredFloats> values) {
  Tensor t;
  t.type_ = type;
  t.shape_ = std::move(shape);
  t.storage_ = Tensor::Storage::floats;
  t.owner_ = std::move(values);
  t.deferred_ = true;
  return t;
}

// Changes only the label: nothing is converted, so the new type must use the same storage kind and
// be able to hold the old type's values.
Tensor TensorStorage::widened(const Tensor& t, ScalarType type) {
  Tensor r = t;
  r.type_ = type;
  return r;
}

}  // namespace detail
}  // namespace mlrt
