// Index writes: scatter (along an axis, by a list of indices),
// scatter_along_axis (one index per update) and scatter_nd (index tuples),
// each combining with the data by mode "update", "add", "sub", "mul", "div",
// "max" or "min", in the order of the updates. Negative indices count from
// the end. Data that nothing reads afterwards is written where it lies.
#include <algorithm>
#include <cstring>

#include "../ElementTypes.hpp"
#include "../Kernel.hpp"
#include "../TensorStorage.hpp"

namespace mlrt::detail {
namespace {

// Three kernels turn their index tensors into flat places in the row-major data and pass
// scatterInto a function that lists (place, update) pairs. scatterInto picks the storage and the
// element type, then sends each pair through combine and stores the result at once, so a later
// update to the same place sees the earlier one. Because that storage can be the data's own, each
// kernel checks its shapes and resolves all its indices before it calls scatterInto; a failure
// then leaves the data untouched. registerScatterOps makes the kernels known by name.
enum class Mode { update, add, sub, mul, div, max, min };

// Without a mode argument the updates are added. The last line relies on fail not returning, as no
// value follows it.
Mode modeOf(const OpContext& ctx) {
  const std::string mode = ctx.stringArg("mode", "add");
  if (mode == "update") return Mode::update;
  if (mode == "add") return Mode::add;
  if (mode == "sub") return Mode::sub;
  if (mode == "mul") return Mode::mul;
  if (mode == "div") return Mode::div;
  if (mode == "max") return Mode::max;
  if (mode == "min") return Mode::min;
  ctx.fail("unknown mode \"" + mode + "\"");
}

// `a` is the value already in place and `b` the update, which matters for sub and div. Unlike the
// integer overload, division by zero follows floating-point rules and gives an infinity or NaN.
float combine(Mode mode, float a, float b) {
  switch (mode) {
    case Mode::update: return b;
    case Mode::add: return a + b;
    case Mode::sub: return a - b;
    case Mode::mul: return a * b;
    case Mode::div: return a / b;
    case Mode::max: return std::max(a, b);
    case Mode::min: return std::min(a, b);
  }
  return b;
}

// Integers wrap around in 32 bits and every division is defined (by 0: 0;
// INT32_MIN / -1 wraps), as in the element-wise operations.
std::int32_t combine(Mode mode, std::int32_t a, std::int32_t b) {
  // The operands are widened to 64 bits first, so the operation itself cannot overflow; only the
  // low 32 bits are kept. 2147483647 + 1 becomes 2147483648 and comes back as -2147483648.
  const auto wrapped = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  switch (mode) {
    case Mode::update: return b;
    case Mode::add: return wrapped(std::int64_t{a} + b);
    case Mode::sub: return wrapped(std::int64_t{a} - b);
    case Mode::mul: return wrapped(std::int64_t{a} * b);
    case Mode::div: return b == 0 ? 0 : wrapped(std::int64_t{a} / b);
    case Mode::max: return std::max(a, b);
    case Mode::min: return std::min(a, b);
  }
  return b;
}

// For size 5, -1 gives 4, -5 gives 0, and both 5 and -6 fail. A dimension of size 0 accepts no
// index. The message shows the index as it was given.
std::int64_t indexIn(const OpContext& ctx, std::int64_t i, std::int64_t size) {
  const std::int64_t at = i < 0 ? i + size : i;
  if (at < 0 || at >= size)
    ctx.fail("index " + std::to_string(i) + " out of range for dimension " + std::to_string(size));
  return at;
}

// The data's values in a result to write into: its own storage when it may
// be taken over, else a copy. `writes(place, update)` lists the writes.
template <typename Writes>
Tensor scatterInto(const OpContext& ctx, const Tensor& data, const Tensor& updates, Writes&& writes) {
  if (data.isString()) ctx.fail("data must hold numbers");
  // The mode is resolved before any storage is taken over, so an unknown one fails with nothing
  // written.
  const Mode mode = modeOf(ctx);
  void* storage = takeOverStorage(ctx, "data", updates);
  Tensor out = data;
  // A copy is needed for every mode: places that no update names keep their old value, and the
  // others combine with it. Float and integer elements are both four bytes here, so one size
  // serves both.
  if (!storage) {
    out = TensorStorage::allocate(data.type(), data.shape(), storage);
    std::memcpy(storage, TensorStorage::data(data), static_cast<std::size_t>(data.count()) * sizeof(float));
  }
  if (data.isFloat()) {
    auto* values = static_cast<float*>(storage);
    // Declared outside the lambda so that it outlives `u`, which may refer to it.
    std::vector<float> scratch;
    const auto u = floatsOf(updates, scratch);
    const ScalarType type = data.type();
    const bool rounds = roundsValues(type);
    // Rounding happens after each write and not once at the end, so repeated updates to one place
    // accumulate in the precision of the data's type.
    writes([&](std::int64_t place, std::int64_t k) {
      const float v = combine(mode, values[place], u[static_cast<std::size_t>(k)]);
      values[place] = rounds ? roundTo(type, v) : v;
    });
  } else {
    auto* values = static_cast<std::int32_t*>(storage);
    // For integer data the updates are read as integers too, whatever their own type, and the
    // integer overload of combine applies.
    const auto u = updates.asInts();
    writes([&](std::int64_t place, std::int64_t k) {
      values[place] = combine(mode, values[place], u[static_cast<std::size_t>(k)]);
    });
  }
  return out;
}

std::vector<Tensor> scatterOp(const OpContext& ctx) {
  const Tensor& data = ctx.tensor("data");
  const Tensor& indices = ctx.tensor("indices");
  const Tensor& updates = ctx.tensor("updates");
  if (data.rank() == 0) ctx.fail("data needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), data.rank());
  // The updates have the data's shape with the axis dimension replaced by the whole shape of the
  // indices. Data [2, 3, 4] with indices [5] on axis 1 needs [2, 5, 4]; a scalar index simply
  // drops the axis.
  Shape expected(data.shape().begin(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis));
  expected.insert(expected.end(), indices.shape().begin(), indices.shape().end());
  expected.insert(expected.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape().end());
  if (updates.shape() != expected)
    ctx.fail("updates " + shapeString(updates.shape()) + " should be " + shapeString(expected));
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= data.shape()[i];
  for (std::size_t i = axis + 1; i < data.rank(); ++i) inner *= data.shape()[i];
  const std::int64_t length = data.shape()[axis];
  auto idx = indices.asInts();
  std::vector<std::int64_t> at(idx.size());
  // All indices are resolved here, ahead of the first write, and only once although each is used
  // for every outer block.
  for (std::size_t i = 0; i < idx.size(); ++i) at[i] = indexIn(ctx, idx[i], length);
  const auto n = static_cast<std::int64_t>(at.size());
  return {scatterInto(ctx, data, updates, [&](auto&& write) {
    // With data [2, 3, 4], axis 1 and five indices, o = 1, j = 4, at[4] = 2 and i = 3 write place
    // (1 * 3 + 2) * 4 + 3 = 23 from update (1 * 5 + 4) * 4 + 3 = 39, the last of the 40.
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t i = 0; i < inner; ++i)
          write((o * length + at[static_cast<std::size_t>(j)]) * inner + i, (o * n + j) * inner + i);
  })};
}

std::vector<Tensor> scatterAlongAxisOp(const OpContext& ctx) {
  const Tensor& data = ctx.tensor("data");
  const Tensor& indices = ctx.tensor("indices");
  const Tensor& updates = ctx.tensor("updates");
  if (data.rank() == 0) ctx.fail("data needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), data.rank());
  if (indices.rank() != data.rank() || updates.shape() != indices.shape())
    ctx.fail("indices " + shapeString(indices.shape()) + " and updates " + shapeString(updates.shape()) +
             " need the same shape, of the rank of data " + shapeString(data.shape()));
  // Off the axis, the position in the indices is itself the position in the data, so indices may
  // be smaller there but not larger. Along the axis any length will do, since indexIn checks each
  // value.
  for (std::size_t d = 0; d < data.rank(); ++d)
    if (d != axis && indices.shape()[d] > data.shape()[d])
      ctx.fail("indices " + shapeString(indices.shape()) + " reach beyond data " + shapeString(data.shape()));
  Shape strides(data.rank(), 1);
  for (std::size_t i = data.rank(); i-- > 1;) strides[i - 1] = strides[i] * data.shape()[i];
  const auto idx = indices.asInts();
  std::vector<std::int64_t> places(idx.size());
  std::vector<std::int64_t> index(indices.rank(), 0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    std::int64_t place = 0;
    // The place is the position of update k with its axis coordinate swapped for the index. For
    // data [2, 3], axis 1 and indices [[2], [0]], the places are 0 * 3 + 2 = 2 and 1 * 3 + 0 = 3.
    for (std::size_t d = 0; d < indices.rank(); ++d)
      place += (d == axis ? indexIn(ctx, idx[k], data.shape()[axis]) : index[d]) * strides[d];
    places[k] = place;
    // Steps `index` to the next position in row-major order, the last dimension fastest, to keep
    // it in line with k.
    for (std::size_t d = indices.rank(); d-- > 0;) {
      if (++index[d] < indices.shape()[d]) break;
      index[d] = 0;
    }
  }
  return {scatterInto(ctx, data, updates, [&](auto&& write) {
    for (std::size_t k = 0; k < places.size(); ++k) write(places[k], static_cast<std::int64_t>(k));
  })};
}

std::vector<Tensor> scatterNdOp(const OpContext& ctx) {
  const Tensor& data = ctx.tensor("data");
  const Tensor& indices = ctx.tensor("indices");
  const Tensor& updates = ctx.tensor("updates");
  if (indices.rank() == 0) ctx.fail("indices need at least one dimension");
  // K is the length of one index tuple. A tuple addresses the first K dimensions of the data, and
  // each update covers a slice over the remaining ones.
  const std::int64_t K = indices.shape().back();
  if (K > static_cast<std::int64_t>(data.rank()))
    ctx.fail("index tuples of " + std::to_string(K) + " for data of rank " + std::to_string(data.rank()));
  Shape expected(indices.shape().begin(), indices.shape().end() - 1);
  expected.insert(expected.end(), data.shape().begin() + K, data.shape().end());
  if (updates.shape() != expected)
    ctx.fail("updates " + shapeString(updates.shape()) + " should be " + shapeString(expected));
  Shape strides(data.rank(), 1);
  for (std::size_t i = data.rank(); i-- > 1;) strides[i - 1] = strides[i] * data.shape()[i];
  std::int64_t slice = 1;
  for (std::size_t i = static_cast<std::size_t>(K); i < data.rank(); ++i) slice *= data.shape()[i];
  const auto idx = indices.asInts();
  // With K = 0 the indices hold no elements to count, so the number of tuples comes from the
  // updates' shape: indices [4, 0] on data [3] expect updates [4, 3], and 12 / 3 = 4 tuples all
  // start at place 0. The max avoids dividing by an empty slice.
  const std::int64_t tuples =
      K > 0 ? indices.count() / K : elementCount(ctx, expected) / std::max<std::int64_t>(slice, 1);
  std::vector<std::int64_t> bases(static_cast<std::size_t>(tuples), 0);
  // For data [2, 3, 4] the strides are 12, 4 and 1. The tuple (1, -1) gives base 1 * 12 + 2 * 4 =
  // 20, and its slice of 4 fills places 20 to 23.
  for (std::int64_t t = 0; t < tuples; ++t)
    for (std::int64_t j = 0; j < K; ++j)
      bases[static_cast<std::size_t>(t)] +=
          indexIn(ctx, idx[static_cast<std::size_t>(t * K + j)], data.shape()[static_cast<std::size_t>(j)]) *
          strides[static_cast<std::size_t>(j)];
  return {scatterInto(ctx, data, updates, [&](auto&& write) {
    for (std::int64_t t = 0; t < tuples; ++t)
      for (std::int64_t i = 0; i < slice; ++i) write(bases[static_cast<std::size_t>(t)] + i, t * slice + i);
  })};
}

}  // namespace

// The lists name the tensors the kernels cannot do without; axis and mode are read inside them
// with the defaults 0 and "add".
void registerScatterOps(KernelRegistry& r) {
  r["scatter"] = {&scatterOp, {"data", "indices", "updates"}};
  r["scatter_along_axis"] = {&scatterAlongAxisOp, {"data", "indices", "updates"}};
  r["scatter_nd"] = {&scatterNdOp, {"data", "indices", "updates"}};
}

}  // namespace mlrt::detail
