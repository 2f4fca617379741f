// Index operations: gather_nd, one_hot, non_zero, band_part, cumsum, topk,
// argsort, reverse and reverse_sequence. Values keep their element type
// (floating ones as float, the others as int32).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

// Returns how many elements apart neighbours along each dimension lie when the last dimension
// varies fastest. The loop runs from the back, so [2, 3, 4] gives 1, then 1 * 4 = 4, then 4 * 3 =
// 12, that is [12, 4, 1]. A scalar shape gives an empty result.
Shape rowMajor(const Shape& shape) {
  Shape strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Runs body<T>(values) with T float for floating tensors, int32 otherwise.
template <typename Body>
Tensor byType(const Tensor& x, Body&& body) {
  // There is no OpContext here, so the error is thrown directly instead of going through ctx.fail.
  // The body is compiled for both element types, so it has to be generic and return a Tensor in
  // both cases.
  if (x.isString()) throw ModelError(ModelError::Kind::predictionFailed, "strings have no elements to index");
  if (x.isFloat()) return body(x.floatValues());
  return body(x.intValues());
}

// Outer, length and inner counts around an axis.
struct Around {
  // The element at (o, p, i) sits at (o * length + p) * inner + i in flat row-major data. Shape
  // [2, 3, 4] around axis 1 gives outer 2, length 3, inner 4, so (1, 2, 3) is element (3 + 2) * 4
  // + 3 = 23.
  std::int64_t outer = 1, length = 1, inner = 1;
};
// The axis must already be normalized, since it indexes the shape directly. A scalar shape is
// treated as one line of length 1.
Around around(const Shape& shape, std::size_t axis) {
  Around a;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i < axis) a.outer *= shape[i];
    if (i > axis) a.inner *= shape[i];
  }
  a.length = shape.empty() ? 1 : shape[axis];
  return a;
}

// Wraps a negative index once from the end and rejects what is still outside. For size 5, -1
// becomes 4, while -6 becomes -1 and fails; for size 0 no index passes. Callers add the result
// into an offset without another check.
std::int64_t checkedIndex(const OpContext& ctx, std::int64_t i, std::int64_t size) {
  const std::int64_t at = i < 0 ? i + size : i;
  if (at < 0 || at >= size)
    ctx.fail("index " + std::to_string(i) + " out of range for dimension " + std::to_string(size));
  return at;
}

// x [B..., D...] at indices [B..., N..., K]: result [B..., N..., D(K)...].
std::vector<Tensor> gatherNdOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& indices = ctx.tensor("indices");
  const std::int64_t batchDims = ctx.intArg("batch_dims", 0);
  // This has to come before back() below, which is undefined on an empty shape.
  if (indices.rank() == 0) ctx.fail("indices need at least one dimension");
  const std::int64_t K = indices.shape().back();
  // The last dimension of indices holds the K coordinates, so batch_dims must stay below the rank
  // of indices, and the batch dimensions plus K may not use up more dimensions than x has.
  if (batchDims < 0 || batchDims >= static_cast<std::int64_t>(indices.rank()) ||
      batchDims + K > static_cast<std::int64_t>(x.rank()))
    ctx.fail("indices " + shapeString(indices.shape()) + " with batch_dims " + std::to_string(batchDims) +
             " do not fit x " + shapeString(x.shape()));
  const auto B = static_cast<std::size_t>(batchDims);
  for (std::size_t i = 0; i < B; ++i)
    if (x.shape()[i] != indices.shape()[i]) ctx.fail("the batch dimensions of x and indices differ");
  // The result takes the shape of indices without its last dimension, then the dimensions of x
  // that no coordinate addresses. With x [2, 3, 4], indices [2, 5, 1] and batch_dims 1 this is [2,
  // 5] followed by [4].
  Shape shape(indices.shape().begin(), indices.shape().end() - 1);
  shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(B + static_cast<std::size_t>(K)),
               x.shape().end());
  const Shape xs = rowMajor(x.shape());
  std::int64_t slice = 1, batches = 1;
  for (std::size_t i = B + static_cast<std::size_t>(K); i < x.rank(); ++i) slice *= x.shape()[i];
  for (std::size_t i = 0; i < B; ++i) batches *= x.shape()[i];
  // Each lookup reads K coordinates and yields one slice of consecutive elements. In the example
  // above there are 10 lookups, 5 per batch, with slices of 4. The lower bound of 1 keeps both
  // divisions defined when K or a batch dimension is 0.
  const std::int64_t lookups = indices.count() / std::max<std::int64_t>(K, 1);
  const std::int64_t perBatch = lookups / std::max<std::int64_t>(batches, 1);
  const auto idx = indices.asInts();
  elementCount(ctx, shape);
  return {byType(x, [&](auto values) {
    using T = typename decltype(values)::value_type;
    std::vector<T> out(static_cast<std::size_t>(lookups * slice));
    for (std::int64_t l = 0; l < lookups; ++l) {
      // The batch dimensions are taken as one flat number, l / perBatch, and the stride of the
      // last of them turns it into an offset. In the example lookup 7 is in batch 7 / 5 = 1 and
      // starts at 1 * 12.
      std::int64_t at = batches > 0 && B > 0 ? l / perBatch * (B ? xs[B - 1] : 0) : 0;
      for (std::int64_t j = 0; j < K; ++j) {
        const std::size_t d = B + static_cast<std::size_t>(j);
        // Coordinate j addresses the dimension j places after the batch dimensions. An index of -1
        // in the example wraps to 2 and adds 2 * 4, so lookup 7 copies elements 20 to 23.
        at += checkedIndex(ctx, idx[static_cast<std::size_t>(l * K + j)], x.shape()[d]) * xs[d];
      }
      std::copy_n(values.begin() + at, slice, out.begin() + l * slice);
    }
    return Tensor(x.type(), shape, std::move(out));
  })};
}

std::vector<Tensor> oneHotOp(const OpContext& ctx) {
  const Tensor& indices = ctx.tensor("indices");
  const std::int64_t depth = ctx.intArg("one_hot_vector_size", 0);
  if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
  // The result has one dimension more than indices, so the axis is normalized against that larger
  // rank and the default -1 puts the new dimension last.
  const std::size_t rank = indices.rank() + 1;
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", -1), rank);
  const Tensor* on = ctx.optional("on_value");
  const Tensor* off = ctx.optional("off_value");
  const float onValue = on ? static_cast<float>(on->scalarValue()) : 1.0f;
  const float offValue = off ? static_cast<float>(off->scalarValue()) : 0.0f;
  // The type follows on_value, then off_value, and is int32 when neither is given.
  const ScalarType type = on ? on->type() : off ? off->type() : ScalarType::int32;
  Shape shape = indices.shape();
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
  const auto a = around(shape, axis);
  const auto idx = indices.asInts();
  std::vector<float> out(static_cast<std::size_t>(elementCount(ctx, shape)), offValue);
  // Since the new axis has length depth, outer * inner is the number of indices, and o * inner + i
  // walks them in order. For indices [2, 3], axis 1 and depth 4, the index at (1, 2) with value 3
  // sets element (1 * 4 + 3) * 3 + 2 = 23.
  for (std::int64_t o = 0; o < a.outer; ++o)
    for (std::int64_t i = 0; i < a.inner; ++i) {
      const std::int64_t v = idx[static_cast<std::size_t>(o * a.inner + i)];
      // Places outside [0, depth) stay off everywhere.
      if (v >= 0 && v < depth) out[static_cast<std::size_t>((o * depth + v) * a.inner + i)] = onValue;
    }
  return {Tensor(type, shape, std::move(out))};
}

// Writes the coordinates of the non-zero elements in row-major order, one row of rank numbers per
// element. NaN compares unequal to 0 and so counts as non-zero.
std::vector<Tensor> nonZeroOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const auto values = x.asFloats();
  const std::size_t rank = x.rank();
  std::vector<std::int32_t> out;
  std::vector<std::int32_t> index(rank, 0);
  for (float v : values) {
    if (v != 0.0f) out.insert(out.end(), index.begin(), index.end());
    // Advances the coordinates like an odometer: the last dimension moves first, and one that
    // reaches its size returns to 0 and carries to the dimension before it. This keeps index in
    // step with the flat order of values.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < x.shape()[d]) break;
      index[d] = 0;
    }
  }
  // A scalar has no coordinates to append, so out stays empty and the number of rows must come
  // from the value itself: the shape is [1, 0] or [0, 0].
  const auto n = static_cast<std::int64_t>(rank == 0 ? (values[0] != 0.0f ? 1 : 0) : out.size() / rank);
  return {Tensor(ScalarType::int32, {n, static_cast<std::int64_t>(rank)}, std::move(out))};
}

// Keeps the band lower below and upper above the diagonal of the last two
// dimensions (negative: all of that side).
std::vector<Tensor> bandPartOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 2) ctx.fail("x needs at least two dimensions");
  const std::int64_t lower = ctx.intArg("lower", -1), upper = ctx.intArg("upper", -1);
  const std::int64_t rows = x.shape()[x.rank() - 2], cols = x.shape().back();
  return {byType(x, [&](auto values) {
    using T = typename decltype(values)::value_type;
    std::vector<T> out(values.begin(), values.end());
    for (std::size_t k = 0; k < out.size(); ++k) {
      // Row and column come from the flat position; the final % rows folds the leading dimensions
      // away, so each matrix of a stack is treated alike. If rows or cols is 0 there are no
      // elements and the divisions are not reached.
      const std::int64_t j = static_cast<std::int64_t>(k) % cols, i = static_cast<std::int64_t>(k) / cols % rows;
      // With lower 1 and upper 0, (2, 0) is zeroed because 2 - 0 > 1 and (0, 1) because 1 - 0 > 0,
      // while (1, 0) is kept. A negative bound switches its test off.
      if ((lower >= 0 && i - j > lower) || (upper >= 0 && j - i > upper)) out[k] = T(0);
    }
    return Tensor(x.type(), x.shape(), std::move(out));
  })};
}

// Sums each line along the axis in a wider type, double or int64, and narrows only when storing,
// so rounding or wrapping of a stored value does not feed into later sums.
std::vector<Tensor> cumsumOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("x needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  const bool exclusive = ctx.boolArg("exclusive", false), reverse = ctx.boolArg("reverse", false);
  const auto a = around(x.shape(), axis);
  return {byType(x, [&](auto values) {
    using T = typename decltype(values)::value_type;
    using Acc = std::conditional_t<std::is_same_v<T, float>, double, std::int64_t>;
    std::vector<T> out(values.size());
    for (std::int64_t o = 0; o < a.outer; ++o)
      for (std::int64_t i = 0; i < a.inner; ++i) {
        Acc sum = 0;
        for (std::int64_t s = 0; s < a.length; ++s) {
          // Reverse changes the order of the visits, not where results go. For [1, 2, 3] the plain
          // sums are [1, 3, 6], exclusive gives [0, 1, 3], reverse gives [6, 5, 3], and both
          // together give [5, 3, 0].
          const std::int64_t p = reverse ? a.length - 1 - s : s;
          const auto k = static_cast<std::size_t>((o * a.length + p) * a.inner + i);
          if (exclusive) {
            out[k] = static_cast<T>(sum);
            sum += values[k];
          } else {
            sum += values[k];
            out[k] = static_cast<T>(sum);
          }
        }
      }
    return Tensor(x.type(), x.shape(), std::move(out));
  })};
}

// Orders of the positions along an axis: by value (NaN largest), descending
// unless ascending, ties by position.
template <typename T>
struct Order {
  // Compares positions, not values: line points at the first element of one line along the axis
  // and step is the distance between its neighbours.
  bool ascending;
  const T* line;
  std::int64_t step;
  bool operator()(std::int64_t a, std::int64_t b) const {
    const T x = line[a * step], y = line[b * step];
    if constexpr (std::is_same_v<T, float>) {
      // NaN needs its own branch because x < y and x > y are both false for it, which would break
      // the strict ordering that the sort requires. Treated as largest, it comes last when
      // ascending and first when descending.
      const bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) {
        if (nx && ny) return a < b;
        return ascending ? ny : nx;
      }
    }
    if (x != y) return ascending ? x < y : x > y;
    // The sort is not stable, so equal values need this to keep their original order and give a
    // repeatable result.
    return a < b;
  }
};

// Shared by topk and argsort. Sorts positions instead of values, so both results come from one
// pass. A negative k means the whole axis, and the flags choose which results are returned, values
// before indices.
std::vector<Tensor> sortedAlongAxis(const OpContext& ctx, std::int64_t k, bool ascending, bool values, bool indices) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("x needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", -1), x.rank());
  const auto a = around(x.shape(), axis);
  if (k < 0) k = a.length;
  if (k > a.length)
    ctx.fail("k = " + std::to_string(k) + " is larger than the axis (" + std::to_string(a.length) + ")");
  Shape shape = x.shape();
  shape[axis] = k;
  // Filled inside the lambda below as a side effect, so that call is needed even when only the
  // indices are returned.
  std::vector<std::int32_t> order(static_cast<std::size_t>(elementCount(ctx, shape)));
  Tensor picked = byType(x, [&](auto data) {
    using T = typename decltype(data)::value_type;
    std::vector<T> out(order.size());
    std::vector<std::int64_t> positions(static_cast<std::size_t>(a.length));
    // An empty axis has nothing to order (and its data may be a null pointer).
    if (a.length == 0) return Tensor(x.type(), shape, std::move(out));
    for (std::int64_t o = 0; o < a.outer; ++o)
      for (std::int64_t i = 0; i < a.inner; ++i) {
        std::iota(positions.begin(), positions.end(), 0);
        const Order<T> less{ascending, data.data() + o * a.length * a.inner + i, a.inner};
        // Only the first k positions end up sorted; the order of the rest is unspecified and they
        // are not read.
        std::partial_sort(positions.begin(), positions.begin() + k, positions.end(), less);
        for (std::int64_t j = 0; j < k; ++j) {
          // The result has length k along the axis, so its offsets use k where the input uses
          // a.length. For shape [2, 5], axis 1 and k 2, the second line is read from element 5 and
          // written from element 2.
          const auto at = static_cast<std::size_t>((o * k + j) * a.inner + i);
          order[at] = static_cast<std::int32_t>(positions[static_cast<std::size_t>(j)]);
          out[at] = less.line[positions[static_cast<std::size_t>(j)] * a.inner];
        }
      }
    return Tensor(x.type(), shape, std::move(out));
  });
  std::vector<Tensor> out;
  if (values) out.push_back(std::move(picked));
  if (indices) out.push_back(Tensor(ScalarType::int32, shape, std::move(order)));
  return out;
}

// Checks the number of declared outputs against return_indices and returns an empty string when
// they agree. An argument that is absent or not a literal leaves the default, true, and so two
// outputs are expected.
std::string checkTopk(const Operation& op) {
  bool returnIndices = true;
  for (const auto& [key, argument] : op.arguments)
    if (key == "return_indices" && argument.kind == Argument::Kind::literal)
      returnIndices = argument.literal.scalarValue() != 0;
  const std::size_t expected = returnIndices ? 2 : 1;
  if (op.outputs.size() != expected)
    return "has " + std::to_string(expected) + " outputs, not " + std::to_string(op.outputs.size());
  return {};
}

std::vector<Tensor> topkOp(const OpContext& ctx) {
  const std::int64_t k = ctx.intArg("k", 1);
  // Rejected here because sortedAlongAxis would take a negative k as the whole axis.
  if (k < 0) ctx.fail("k must not be negative");
  return sortedAlongAxis(ctx, k, ctx.boolArg("ascending", false), true, ctx.boolArg("return_indices", true));
}

std::vector<Tensor> argsortOp(const OpContext& ctx) {
  return sortedAlongAxis(ctx, -1, ctx.boolArg("ascending", false), false, true);
}

// Copies x with the positions along some axes mirrored; `length(outerIndex)`
// limits the mirrored run (reverse_sequence).
std::vector<Tensor> reverseOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  // Without axes every dimension is mirrored. An axis listed twice is still mirrored once, since
  // the flag is set and not toggled.
  std::vector<bool> flip(x.rank(), ctx.has("axes") ? false : true);
  if (ctx.has("axes"))
    for (auto axis : ctx.intsArg("axes")) flip[normalizeAxis(ctx, axis, x.rank())] = true;
  const Shape strides = rowMajor(x.shape());
  return {byType(x, [&](auto values) {
    using T = typename decltype(values)::value_type;
    std::vector<T> out(values.size());
    std::vector<std::int64_t> index(x.rank(), 0);
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::int64_t src = 0;
      // Builds the source offset from the output coordinates, using size - 1 - index on mirrored
      // dimensions. For shape [2, 3] with axis 1 mirrored, output (1, 0) reads 1 * 3 + 2 * 1 =
      // element 5.
      for (std::size_t d = 0; d < x.rank(); ++d) src += (flip[d] ? x.shape()[d] - 1 - index[d] : index[d]) * strides[d];
      out[k] = values[static_cast<std::size_t>(src)];
      for (std::size_t d = x.rank(); d-- > 0;) {
        if (++index[d] < x.shape()[d]) break;
        index[d] = 0;
      }
    }
    return Tensor(x.type(), x.shape(), std::move(out));
  })};
}

// Mirrors the first lengths[b] places along seq_axis for each batch entry b and copies the rest
// unchanged. Both axes default to 0 and must differ, so at least one has to be given.
std::vector<Tensor> reverseSequenceOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 2) ctx.fail("x needs at least two dimensions");
  const std::size_t seq = normalizeAxis(ctx, ctx.intArg("seq_axis", 0), x.rank());
  const std::size_t batch = normalizeAxis(ctx, ctx.intArg("batch_axis", 0), x.rank());
  if (seq == batch) ctx.fail("seq_axis and batch_axis must differ");
  const auto lengths = ctx.tensor("lengths").asInts();
  if (static_cast<std::int64_t>(lengths.size()) != x.shape()[batch])
    ctx.fail("lengths has " + std::to_string(lengths.size()) + " values for a batch of " +
             std::to_string(x.shape()[batch]));
  // Lengths within [0, size] keep the mirrored position inside the axis, which the copy loop
  // relies on.
  for (auto l : lengths)
    if (l < 0 || l > x.shape()[seq])
      ctx.fail("length " + std::to_string(l) + " outside [0, " + std::to_string(x.shape()[seq]) + "]");
  const Shape strides = rowMajor(x.shape());
  return {byType(x, [&](auto values) {
    using T = typename decltype(values)::value_type;
    std::vector<T> out(values.size());
    std::vector<std::int64_t> index(x.rank(), 0);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::int64_t length = lengths[static_cast<std::size_t>(index[batch])];
      const std::int64_t s = index[seq];
      // With length 3 on an axis of 5, places 0 to 4 read from 2, 1, 0, 3, 4. Lengths 0 and 1
      // leave the line as it is.
      const std::int64_t from = s < length ? length - 1 - s : s;
      // Source and destination differ only along seq_axis, so the source is k moved by the
      // difference in places times that stride.
      out[k] = values[static_cast<std::size_t>(static_cast<std::int64_t>(k) + (from - s) * strides[seq])];
      for (std::size_t d = x.rank(); d-- > 0;) {
        if (++index[d] < x.shape()[d]) break;
        index[d] = 0;
      }
    }
    return Tensor(x.type(), x.shape(), std::move(out));
  })};
}

}  // namespace

// Binds operation names to the kernels above; the listed names are ones the kernels look up in the
// context. The number of topk outputs depends on return_indices, which is why checkTopk is
// registered with it.
void registerIndexOps(KernelRegistry& r) {
  r["gather_nd"] = {&gatherNdOp, {"x", "indices"}};
  r["one_hot"] = {&oneHotOp, {"indices", "one_hot_vector_size"}};
  r["non_zero"] = {&nonZeroOp, {"x"}, 1, nullptr, false, true};
  r["band_part"] = {&bandPartOp, {"x"}};
  r["cumsum"] = {&cumsumOp, {"x"}};
  r["topk"] = {&topkOp, {"x"}, -1, &checkTopk};
  r["argsort"] = {&argsortOp, {"x"}};
  r["reverse"] = {&reverseOp, {"x"}};
  r["reverse_sequence"] = {&reverseSequenceOp, {"x", "lengths"}};
}

}  // namespace mlrt::detail
