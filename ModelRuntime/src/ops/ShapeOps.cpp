// Shape operations: reshape, transpose, expand/squeeze, concat, stack, split,
// slices and slice updates, gather, pad, tile, shape, range and fill.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "../ElementTypes.hpp"
#include "../Kernel.hpp"
#include "../Parallel.hpp"
#include "../Sizes.hpp"
#include "../TensorStorage.hpp"

namespace mlrt::detail {
namespace {

// Tensor layout is handled here as an offset plus one stride per dimension, counted in elements of
// a row-major tensor. Transpose, split and the slice reads describe their result that way;
// transpose always copies through strided, while the others go through region, which shares the
// input's storage if the elements lie together. Reshape, expand_dims and squeeze change only the
// shape, and concat and stack meet in concatenate. Gather, pad and tile compute a source place for
// their output instead, and slice_update writes through the same geometry that slice_by_index
// reads. Sizes are checked before memory is allocated from them.
Shape rowMajorStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// The walk of a strided read with size-1 dimensions dropped and dimensions
// joined where the source steps through them as through one.
void joinDimensions(Shape& shape, Shape& strides) {
  Shape s, t;
  for (std::size_t d = shape.size(); d-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride does not matter. If all sizes
    // are 1, both lists end up empty, which the callers treat as a single element.
    if (shape[d] == 1) continue;
    // Shape [4, 2, 3] with strides [1, 12, 4] starts with size 3, stride 4. The next stride, 12,
    // equals 4 * 3, so the two become size 6, stride 4; stride 1 is not 24 and stays apart. The
    // result is [4, 6] with strides [1, 4].
    if (!s.empty() && strides[d] == t.back() * s.back()) {
      s.back() *= shape[d];
      continue;
    }
    s.push_back(shape[d]);
    t.push_back(strides[d]);
  }
  // The lists were built from the last dimension to the first, so they are reversed on the way
  // back.
  shape.assign(s.rbegin(), s.rend());
  strides.assign(t.rbegin(), t.rend());
}

// Writes the elements that (offset, strides) address over `shape` to `out`,
// contiguously, split across threads. A source that steps through the last
// dimension with gaps (a transpose) is read in square tiles, so that both
// sides stay within a few cache lines and pages per tile.
void gatherStrided(const std::uint32_t* src, std::int64_t offset, Shape shape, Shape strides, std::uint32_t* out) {
  const std::int64_t count = elementCount(shape);
  // Beyond saving work, this guarantees that all sizes below are at least 1, so the divisions by
  // length, height and shape[d] are defined.
  if (count == 0) return;
  joinDimensions(shape, strides);
  const std::size_t n = shape.size();
  if (n == 0) {
    out[0] = src[offset];
    return;
  }
  // base offset of row r (index over all dimensions but the last).
  const auto rowBase = [&](std::int64_t r) {
    std::int64_t base = offset;
    for (std::size_t d = n - 1; d-- > 0;) {
      base += r % shape[d] * strides[d];
      r /= shape[d];
    }
    return base;
  };
  const std::int64_t length = shape[n - 1], step = strides[n - 1];
  const std::int64_t rows = count / length;
  // Rows that are contiguous in the source are copied whole, and a single dimension has no second
  // one to form tiles with. The step can be negative here, for a reversed slice.
  if (step == 1 || n == 1) {
    parallelFor(rows, length, [&](std::int64_t begin, std::int64_t end) {
      // Row r fills its own range of `out`, starting at r * length, so threads never write the
      // same element.
      for (std::int64_t r = begin; r < end; ++r) {
        const std::uint32_t* from = src + rowBase(r);
        std::uint32_t* to = out + r * length;
        if (step == 1)
          std::copy(from, from + length, to);
        else
          for (std::int64_t i = 0; i < length; ++i) to[i] = from[i * step];
      }
    });
    return;
  }
  // Tiles of kTile rows by kTile columns of the last two dimensions.
  constexpr std::int64_t kTile = 16;
  // The last two dimensions form a plane of height by length, and a band is up to kTile rows of
  // one plane. A height of 40 gives (40 + 15) / 16 = 3 bands, the last with 8 rows.
  const std::int64_t height = shape[n - 2], across = strides[n - 2];
  const std::int64_t planes = rows / height;
  const std::int64_t bands = (height + kTile - 1) / kTile;
  parallelFor(planes * bands, 5 * kTile * length, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      // With 3 bands per plane, t = 4 is plane 1 and top = 1 * 16 = 16. Bands do not overlap, so
      // they can be filled in any order by different threads.
      const std::int64_t plane = t / bands, top = t % bands * kTile;
      const std::int64_t bottom = std::min(height, top + kTile);
      // Row plane * height has coordinate 0 in the second to last dimension, so this is the
      // plane's first element; `across` then steps from row to row.
      const std::int64_t base = rowBase(plane * height);
      for (std::int64_t left = 0; left < length; left += kTile) {
        const std::int64_t right = std::min(length, left + kTile);
        for (std::int64_t i = top; i < bottom; ++i) {
          const std::uint32_t* from = src + base + i * across;
          std::uint32_t* to = out + (plane * height + i) * length;
          for (std::int64_t j = left; j < right; ++j) to[j] = from[j * step];
        }
      }
    }
  });
}

// Always makes a new tensor. Elements are moved as 32-bit words, so floats and integers share one
// path and keep their exact bits.
Tensor strided(const Tensor& x, std::int64_t offset, const Shape& outShape, const Shape& strides) {
  void* data = nullptr;
  Tensor out = TensorStorage::allocate(x.type(), outShape, data);
  gatherStrided(static_cast<const std::uint32_t*>(TensorStorage::data(x)), offset, outShape, strides,
                static_cast<std::uint32_t*>(data));
  return out;
}

// The elements (offset, strides) of x over `shape`: shared with x when they
// lie one after another in its storage, copied otherwise.
Tensor region(const Tensor& x, std::int64_t offset, const Shape& shape, const Shape& strides) {
  Shape s = shape, t = strides;
  joinDimensions(s, t);
  // The test runs on the joined copies, while the result keeps the requested shape. Two full rows
  // of a [4, 3] tensor have strides [3, 1] and join to size 6, stride 1, so they are shared; one
  // column joins to size 4, stride 3 and is copied.
  if (s.empty() || (s.size() == 1 && t[0] == 1)) return TensorStorage::view(x, offset, shape);
  return strided(x, offset, shape, strides);
}

// A 0 keeps the input's dimension at the same position and one -1 takes what is left. For x of
// shape [2, 3, 4], the request [0, -1] gives known = 2, then 24 / 2 = 12, so the result is [2,
// 12].
std::vector<Tensor> reshapeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto requested = ctx.intsArg("shape");
  Shape shape;
  std::int64_t known = 1;
  int inferred = -1;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    std::int64_t d = requested[i];
    if (d == 0) {  // keep the input's dimension
      if (i >= x.rank()) ctx.fail("dimension 0 in reshape has no input dimension to keep");
      d = x.shape()[i];
    }
    if (d == -1) {
      if (inferred >= 0) ctx.fail("reshape may infer only one dimension");
      inferred = static_cast<int>(i);
      // The 1 only holds the position; it is replaced once the product of the other dimensions is
      // known.
      shape.push_back(1);
      continue;
    }
    if (d < 0) ctx.fail("negative dimension in reshape");
    // The product is checked at each step, so that a large request fails here and cannot overflow
    // `known`.
    const auto product = checkedMul(known, d);
    if (!product || *product > kMaxElements)
      ctx.fail("cannot reshape " + shapeString(x.shape()) + " to " +
               shapeString(Shape(requested.begin(), requested.end())));
    known = *product;
    shape.push_back(d);
  }
  if (inferred >= 0) {
    // With a known product of 0 any inferred size would fit, and the remainder would divide by
    // zero, so this case is refused first.
    if (known == 0 || x.count() % known != 0)
      ctx.fail("cannot reshape " + shapeString(x.shape()) + " to " +
               shapeString(Shape(requested.begin(), requested.end())));
    shape[static_cast<std::size_t>(inferred)] = x.count() / known;
  }
  if (elementCount(ctx, shape) != x.count())
    ctx.fail("cannot reshape " + shapeString(x.shape()) + " to " + shapeString(shape));
  return {x.reshaped(shape)};
}

// Dimension i of the result is dimension perm[i] of x, with that dimension's stride. For x of
// shape [2, 3, 4], strides [12, 4, 1], perm [2, 0, 1] gives shape [4, 2, 3] and strides [1, 12,
// 4].
std::vector<Tensor> transposeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto perm = ctx.intsArg("perm");
  if (perm.size() != x.rank())
    ctx.fail("perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(x.rank()));
  const Shape inStrides = rowMajorStrides(x.shape());
  Shape outShape, strides;
  std::vector<bool> seen(x.rank(), false);
  for (auto p : perm) {
    const std::size_t a = normalizeAxis(ctx, p, x.rank());
    // With as many entries as dimensions and no repeats, perm names each axis exactly once.
    if (seen[a]) ctx.fail("perm repeats axis " + std::to_string(a));
    seen[a] = true;
    outShape.push_back(x.shape()[a]);
    strides.push_back(inStrides[a]);
  }
  return {strided(x, 0, outShape, strides)};
}

std::vector<Tensor> expandDimsOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto axes = ctx.intsArg("axes");
  // The axes refer to the result, so they are normalized against its rank. For x of shape [3, 4]
  // and axes [0, -1], the result has rank 4, -1 means 3, and the shape becomes [1, 3, 4, 1].
  const std::size_t outRank = x.rank() + axes.size();
  std::vector<bool> inserted(outRank, false);
  for (auto a : axes) {
    const std::size_t n = normalizeAxis(ctx, a, outRank);
    if (inserted[n]) ctx.fail("expand_dims repeats axis " + std::to_string(a));
    inserted[n] = true;
  }
  Shape shape;
  std::size_t k = 0;
  // k moves on only at positions that were not inserted. As repeated axes were refused, exactly
  // x.rank() such positions exist and k stays in range.
  for (std::size_t i = 0; i < outRank; ++i) shape.push_back(inserted[i] ? 1 : x.shape()[k++]);
  return {x.reshaped(shape)};
}

// With axes, each one named must have size 1, and naming it twice does no harm. Without them every
// dimension of size 1 goes, so [1, 3, 1] becomes [3].
std::vector<Tensor> squeezeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  std::vector<bool> drop(x.rank(), false);
  if (ctx.has("axes")) {
    for (auto a : ctx.intsArg("axes")) {
      const std::size_t n = normalizeAxis(ctx, a, x.rank());
      if (x.shape()[n] != 1)
        ctx.fail("cannot squeeze axis " + std::to_string(a) + " of size " + std::to_string(x.shape()[n]));
      drop[n] = true;
    }
  } else {
    for (std::size_t i = 0; i < x.rank(); ++i) drop[i] = x.shape()[i] == 1;
  }
  Shape shape;
  for (std::size_t i = 0; i < x.rank(); ++i)
    if (!drop[i]) shape.push_back(x.shape()[i]);
  return {x.reshaped(shape)};
}

// Lays one input's blocks into an output that already has its full size, at distance `at` within
// each output block. Joining [2, 2] and [2, 3] along axis 1 gives outBlock 5; the second input has
// block 3 and at = 2, so its rows land at 2 and 7.
template <typename T>
void appendBlocks(std::vector<T>& out, std::span<const T> in, std::int64_t outer, std::int64_t block,
                  std::int64_t outBlock, std::int64_t at) {
  for (std::int64_t o = 0; o < outer; ++o)
    std::copy(in.begin() + o * block, in.begin() + (o + 1) * block, out.begin() + o * outBlock + at);
}

Tensor concatenate(const OpContext& ctx, const std::vector<const Tensor*>& values, std::int64_t axisArg) {
  if (values.empty()) ctx.fail("nothing to concatenate");
  const Tensor& first = *values[0];
  const std::size_t axis = normalizeAxis(ctx, axisArg, first.rank());
  bool floating = false;
  Shape shape = first.shape();
  // The axis starts at 0 and collects the size of each input; the other dimensions must equal
  // those of the first.
  shape[axis] = 0;
  for (auto* v : values) {
    if (v->rank() != first.rank())
      ctx.fail("cannot concatenate ranks " + std::to_string(first.rank()) + " and " + std::to_string(v->rank()));
    for (std::size_t i = 0; i < first.rank(); ++i)
      if (i != axis && v->shape()[i] != first.shape()[i])
        ctx.fail("cannot concatenate " + shapeString(first.shape()) + " and " + shapeString(v->shape()) +
                 " along axis " + std::to_string(axis));
    const auto size = checkedAdd(shape[axis], v->shape()[axis]);
    if (!size) ctx.fail("the concatenation is too large");
    shape[axis] = *size;
    floating = floating || v->isFloat();
  }
  // The result is dropped: the call is there for its check through ctx, before the products and
  // the allocation below rely on the sizes.
  elementCount(ctx, shape);
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  const std::int64_t outBlock = shape[axis] * inner;
  std::int64_t at = 0;
  if (floating) {
    std::vector<float> out(static_cast<std::size_t>(elementCount(shape)));
    ScalarType type = first.type();
    for (auto* v : values) {
      // The result type is folded over the inputs: a floating type wins over an integer one, and
      // two different floating types become fp32. An int32 followed by a narrower floating type
      // takes that type, and an fp32 after it makes the result fp32.
      if (v->type() != type)
        type = isFloating(v->type()) && isFloating(type) ? ScalarType::fp32 : (isFloating(type) ? type : v->type());
      // `f` holds the converted values of an integer input and must live as long as the span over
      // it. Floating inputs are read directly.
      const auto f = v->isFloat() ? std::vector<float>() : v->asFloats();
      std::span<const float> in = v->isFloat() ? v->floatValues() : std::span<const float>(f);
      const std::int64_t block = v->shape()[axis] * inner;
      appendBlocks(out, in, outer, block, outBlock, at);
      // Moves past this input's share of each output block. After the last input `at` equals
      // outBlock, so no gap remains.
      at += block;
    }
    return Tensor(type, shape, std::move(out));
  }
  std::vector<std::int32_t> out(static_cast<std::size_t>(elementCount(shape)));
  for (auto* v : values) {
    const std::int64_t block = v->shape()[axis] * inner;
    appendBlocks(out, v->intValues(), outer, block, outBlock, at);
    at += block;
  }
  return Tensor(first.type(), shape, std::move(out));
}

std::vector<Tensor> concatOp(const OpContext& ctx) {
  if (ctx.boolArg("interleave", false)) ctx.fail("interleaved concat is not supported");
  return {concatenate(ctx, ctx.list("values"), ctx.intArg("axis", 0))};
}

// Gives each input a new dimension of size 1 at the axis and concatenates along it: two tensors of
// shape [3] on axis 1 become [3, 1] each and [3, 2] together.
std::vector<Tensor> stackOp(const OpContext& ctx) {
  auto values = ctx.list("values");
  if (values.empty()) ctx.fail("nothing to stack");
  for (auto* v : values)
    if (v->shape() != values[0]->shape())
      ctx.fail("cannot stack " + shapeString(values[0]->shape()) + " and " + shapeString(v->shape()));
  const std::int64_t axis = ctx.intArg("axis", 0);
  // The axis counts in the result, which has one more dimension, so -1 puts the new dimension
  // last.
  const std::size_t a = normalizeAxis(ctx, axis, values[0]->rank() + 1);
  std::vector<Tensor> expanded;
  for (auto* v : values) {
    Shape s = v->shape();
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(a), 1);
    expanded.push_back(v->reshaped(s));
  }
  std::vector<const Tensor*> pointers;
  // The addresses are taken in a second pass because `expanded` can move its tensors while it
  // grows.
  for (auto& t : expanded) pointers.push_back(&t);
  return {concatenate(ctx, pointers, static_cast<std::int64_t>(a))};
}

std::vector<Tensor> splitOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  const std::int64_t size = x.shape()[axis];
  std::vector<std::int64_t> sizes;
  if (ctx.has("split_sizes")) {
    sizes = ctx.intsArg("split_sizes");
    std::int64_t total = 0;
    for (auto part : sizes) {
      if (part < 0) ctx.fail("negative split size " + std::to_string(part));
      total = std::min(total + part, size + 1);  // no overflow: every part past `size` is caught
    }
    if (total != size) ctx.fail("split sizes do not add up to " + std::to_string(size));
  } else {
    // Without split_sizes, the number of outputs the operation declares sets the number of equal
    // parts, and an explicit num_splits has to agree with it.
    const std::int64_t parts = ctx.intArg("num_splits", static_cast<std::int64_t>(ctx.operation().outputs.size()));
    if (parts != static_cast<std::int64_t>(ctx.operation().outputs.size()))
      ctx.fail("split makes " + std::to_string(parts) + " parts for " + std::to_string(ctx.operation().outputs.size()) +
               " outputs");
    // The test for parts <= 0 comes first, so the remainder never divides by zero.
    if (parts <= 0 || size % parts != 0)
      ctx.fail("cannot split " + std::to_string(size) + " into " + std::to_string(parts) + " equal parts");
    sizes.assign(static_cast<std::size_t>(parts), size / parts);
  }
  if (sizes.size() != ctx.operation().outputs.size())
    ctx.fail("split makes " + std::to_string(sizes.size()) + " parts for " +
             std::to_string(ctx.operation().outputs.size()) + " outputs");
  const Shape strides = rowMajorStrides(x.shape());
  std::vector<Tensor> out;
  std::int64_t start = 0;
  for (auto part : sizes) {
    Shape s = x.shape();
    s[axis] = part;
    // Each part starts where the previous one ended. Parts along axis 0 are whole rows in one
    // piece and share x's storage. Splitting [4, 6] along axis 1 into 2 and 4 starts at offsets 0
    // and 2, and as rows stay 6 apart both parts are copied.
    out.push_back(region(x, start * strides[axis], s, strides));
    start += part;
  }
  return out;
}

// Where a slice by index lies in a row-major tensor of `shape`: its first
// element, its extent and step per dimension (a squeezed dimension counts 1),
// and its shape with the squeezed dimensions dropped. Shared by the read
// (slice_by_index) and the write (slice_update).
struct SliceGeometry {
  std::int64_t offset = 0;
  Shape shape;
  // Counted in elements of the full tensor: the dimension's own stride times the slice's step, so
  // it is negative where the slice runs backwards.
  Shape strides;
  Shape finalShape;
};

// Works on one dimension at a time: shorten the step, bring begin and end into range, count the
// elements, then add the dimension's share to the offset. For size 10, begin 8, end 2 and stride
// -3, it counts (8 - 2 + 3 - 1) / 3 = 2 elements, at 8 and 5.
SliceGeometry sliceGeometry(const OpContext& ctx, const Shape& inShape) {
  const std::size_t rank = inShape.size();
  auto begin = ctx.intsArg("begin");
  auto end = ctx.intsArg("end");
  auto stride = ctx.intsArg("stride", std::vector<std::int64_t>(rank, 1));
  // A missing mask means false for every dimension. A shorter list leaves the rest false, and
  // entries past the rank are ignored.
  auto boolList = [&](const char* name) {
    std::vector<bool> v(rank, false);
    if (ctx.has(name)) {
      auto ints = ctx.intsArg(name);
      for (std::size_t i = 0; i < ints.size() && i < rank; ++i) v[i] = ints[i] != 0;
    }
    return v;
  };
  auto beginMask = boolList("begin_mask"), endMask = boolList("end_mask"), squeezeMask = boolList("squeeze_mask");
  if (begin.size() != rank || end.size() != rank || stride.size() != rank)
    ctx.fail("begin, end and stride need one entry per dimension");
  const Shape inStrides = rowMajorStrides(inShape);
  SliceGeometry g;
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t d = inShape[i];
    if (stride[i] == 0) ctx.fail("slice stride 0");
    // A step longer than the dimension takes at most one element: shortened
    // to the dimension's size, the arithmetic below cannot overflow.
    const std::int64_t reach = std::max<std::int64_t>(d, 1);
    const std::int64_t s = std::clamp(stride[i], -reach, reach);
    // The limits depend on direction because end is exclusive. Going forward it may be d, one past
    // the last element; going backward it may be -1, one before the first. Out-of-range values are
    // moved to these limits and do not fail.
    auto clampIndex = [&](std::int64_t v) {
      if (v < 0) v += d;
      if (s > 0) return std::clamp<std::int64_t>(v, 0, d);
      return std::clamp<std::int64_t>(v, -1, d - 1);
    };
    // A masked bound takes in everything on its side as seen in the direction of the step, so a
    // backward slice begins at d - 1 and ends at -1.
    std::int64_t b = beginMask[i] ? (s > 0 ? 0 : d - 1) : clampIndex(begin[i]);
    std::int64_t e = endMask[i] ? (s > 0 ? d : -1) : clampIndex(end[i]);
    if (!endMask[i] && s < 0 && end[i] < 0 && end[i] + d < 0) e = -1;
    // The division rounds up, so that a last partial step still counts its element. From 1 to 8 by
    // 3 this is (7 + 2) / 3 = 3, for 1, 4 and 7. If end does not lie beyond begin in the step's
    // direction, the count is 0.
    std::int64_t n =
        s > 0 ? std::max<std::int64_t>(0, (e - b + s - 1) / s) : std::max<std::int64_t>(0, (b - e + (-s) - 1) / (-s));
    // A squeezed dimension takes the element at begin, whatever end says. An index that was moved
    // to d or -1 names no element and fails.
    if (squeezeMask[i]) {
      if (b < 0 || b >= d) ctx.fail("squeezed slice index out of range");
      n = 1;
    }
    // In an empty slice b can be d, one past the end, so it is left out of the offset.
    g.offset += (n > 0 ? b : 0) * inStrides[i];
    g.shape.push_back(n);
    g.strides.push_back(inStrides[i] * s);
    if (!squeezeMask[i]) g.finalShape.push_back(n);
  }
  return g;
}

std::vector<Tensor> sliceByIndexOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const SliceGeometry g = sliceGeometry(ctx, x.shape());
  // The region is read with its squeezed dimensions still counted as 1, and the final reshape
  // drops them. With x of shape [4, 3], begin 2 squeezed in the first dimension and the second
  // taken whole, the region is [1, 3] at offset 6 and the result is [3].
  return {region(x, g.offset, g.shape, g.strides).reshaped(g.finalShape)};
}

// A copy split across threads (a large cache is bound by memory bandwidth).
template <typename T>
void copyValues(const T* from, T* to, std::int64_t count) {
  parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) { std::copy(from + begin, from + end, to + begin); });
}

// Writes `values` (row-major over the slice) into `out` at the slice's places.
template <typename T, typename Convert>
void scatterSlice(const SliceGeometry& g, std::span<const T> values, T* out, Convert convert) {
  const std::size_t n = g.shape.size();
  const auto count = static_cast<std::int64_t>(values.size());
  // Must come before the loop: a row length of 0 would never advance `done`. Otherwise `values`
  // has to hold exactly the elements of g.shape, which sliceUpdateOp ensures by its shape check.
  if (count == 0) return;
  if (n == 0) {
    out[g.offset] = convert(values[0]);
    return;
  }
  const std::int64_t length = g.shape[n - 1], step = g.strides[n - 1];
  std::vector<std::int64_t> index(n, 0);
  std::int64_t base = g.offset;
  for (std::int64_t done = 0; done < count; done += length) {
    T* row = out + base;
    const T* from = values.data() + done;
    for (std::int64_t i = 0; i < length; ++i) row[i * step] = convert(from[i]);
    // The next row: carry through the outer dimensions.
    for (std::size_t d = n - 1; d-- > 0;) {
      base += g.strides[d];
      if (++index[d] < g.shape[d]) break;
      base -= g.strides[d] * g.shape[d];
      index[d] = 0;
    }
  }
}

// x with the slice that begin, end, stride and the masks select (as in
// slice_by_index) replaced by `update`, whose shape is the slice's shape
// without its squeezed dimensions. The indices may be values the program
// computes while it runs (a cache position, say).
std::vector<Tensor> sliceUpdateOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& update = ctx.tensor("update");
  if (x.isString() || update.isString()) ctx.fail("slice_update takes numbers");
  // Geometry and shapes are checked before the storage is taken over, so a call that fails on them
  // leaves x as it was.
  const SliceGeometry g = sliceGeometry(ctx, x.shape());
  // The slice's shape with its squeezed dimensions kept as 1 holds the same elements.
  if (update.shape() != g.finalShape && update.shape() != g.shape)
    ctx.fail("update of shape " + shapeString(update.shape()) + " does not fit the slice " + shapeString(g.finalShape));
  // A cache that nothing else reads is written where it lies.
  void* data = takeOverStorage(ctx, "x", update);
  const bool inPlace = data != nullptr;
  // In place, the result is x itself, written through `data`. Otherwise `data` is set by the
  // allocation, and x must be copied in full before the slice is written over it.
  Tensor out = inPlace ? x : TensorStorage::allocate(x.type(), x.shape(), data);
  const ScalarType type = x.type();
  if (x.isFloat()) {
    auto* values = static_cast<float*>(data);
    const auto source = x.floatValues();
    if (!inPlace) copyValues(source.data(), values, x.count());
    std::vector<float> scratch;
    // The update may have another type than x, so each value is rounded to the type of x as it is
    // stored.
    scatterSlice<float>(g, floatsOf(update, scratch), values, [type](float v) { return roundTo(type, v); });
  } else {
    auto* values = static_cast<std::int32_t*>(data);
    const auto source = x.intValues();
    if (!inPlace) copyValues(source.data(), values, x.count());
    // Integers that do not fit the type of x are held at its lowest or highest value; they do not
    // wrap.
    const auto [low, high] = integerRange(type);
    // Kept in a named vector because the span passed on only refers to it.
    const std::vector<std::int32_t> written = update.asInts();
    scatterSlice<std::int32_t>(g, std::span<const std::int32_t>(written), values,
                               [low = low, high = high](std::int32_t v) {
                                 return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, low, high));
                               });
  }
  return {std::move(out)};
}

std::vector<Tensor> sliceBySizeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto begin = ctx.intsArg("begin");
  auto size = ctx.intsArg("size");
  if (begin.size() != x.rank() || size.size() != x.rank()) ctx.fail("begin and size need one entry per dimension");
  const Shape inStrides = rowMajorStrides(x.shape());
  Shape outShape;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < x.rank(); ++i) {
    const std::int64_t d = x.shape()[i];
    // In a dimension of 5, begin -2 becomes 3 and size -1 then takes the remaining 2. A begin
    // below -d is left negative and fails in the check below, as nothing is clamped here.
    std::int64_t b = begin[i] < 0 && begin[i] >= -d ? begin[i] + d : begin[i];
    std::int64_t n = size[i] == -1 && b >= 0 && b <= d ? d - b : size[i];
    // Compared as n > d - b, which cannot overflow once b is known to lie in 0 to d, whereas b + n
    // could for a huge size.
    if (b < 0 || b > d || n < 0 || n > d - b)
      ctx.fail("slice of size " + std::to_string(size[i]) + " at " + std::to_string(begin[i]) + " exceeds dimension " +
               std::to_string(d));
    offset += b * inStrides[i];
    outShape.push_back(n);
  }
  // The strides stay those of x, as the step is 1 in every dimension. Whole rows are therefore
  // shared with x and narrower blocks copied.
  return {region(x, offset, outShape, inStrides)};
}

// Expects indices already within 0 to length - 1 and copies `inner` elements for each. With length
// 3 and inner 4, index 2 in outer block 1 reads from (1 * 3 + 2) * 4 = 20. Repeated indices repeat
// their block.
template <typename T>
std::vector<T> gatherRows(std::span<const T> src, std::int64_t outer, std::int64_t length, std::int64_t inner,
                          const std::vector<std::int32_t>& indices) {
  std::vector<T> out(static_cast<std::size_t>(outer) * indices.size() * static_cast<std::size_t>(inner));
  auto o = out.begin();
  for (std::int64_t a = 0; a < outer; ++a)
    for (auto idx : indices) {
      auto from = src.begin() + (a * length + idx) * inner;
      o = std::copy(from, from + inner, o);
    }
  return out;
}

std::vector<Tensor> gatherOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& indicesTensor = ctx.tensor("indices");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  const std::int64_t length = x.shape()[axis];
  auto indices = indicesTensor.asInts();
  // Negative indices are rewritten in the local list, and all are checked before gatherRows reads
  // by them without a check of its own.
  for (auto& i : indices) {
    const std::int64_t at = i < 0 ? i + length : i;
    if (at < 0 || at >= length)
      ctx.fail("gather index " + std::to_string(i) + " out of range for dimension " + std::to_string(length));
    i = static_cast<std::int32_t>(at);
  }
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= x.shape()[i];
  for (std::size_t i = axis + 1; i < x.rank(); ++i) inner *= x.shape()[i];
  // The axis dimension gives way to the whole shape of the indices: x of shape [5, 4] with indices
  // [2, 3] on axis 0 gives [2, 3, 4], and a scalar index drops the axis.
  Shape shape(x.shape().begin(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), indicesTensor.shape().begin(), indicesTensor.shape().end());
  shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape().end());
  elementCount(ctx, shape);
  if (x.isFloat()) return {Tensor(x.type(), shape, gatherRows(x.floatValues(), outer, length, inner, indices))};
  return {Tensor(x.type(), shape, gatherRows(x.intValues(), outer, length, inner, indices))};
}

std::vector<Tensor> gatherAlongAxisOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& indicesTensor = ctx.tensor("indices");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  if (indicesTensor.rank() != x.rank()) ctx.fail("indices must have the rank of x");
  // Off the axis the sizes must match exactly, unlike in scatter_along_axis, where the indices may
  // be smaller.
  for (std::size_t i = 0; i < x.rank(); ++i)
    if (i != axis && indicesTensor.shape()[i] != x.shape()[i])
      ctx.fail("indices shape " + shapeString(indicesTensor.shape()) + " does not fit " + shapeString(x.shape()));
  const auto idx = indicesTensor.asInts();
  const Shape xs = rowMajorStrides(x.shape());
  const Shape& shape = indicesTensor.shape();
  std::vector<float> scratch;
  const auto fx = floatsOf(x, scratch);
  std::vector<float> out(idx.size());
  std::vector<std::int64_t> index(shape.size(), 0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    std::int64_t src = 0;
    // The source is the output position with its axis coordinate replaced by the index. For x of
    // shape [2, 3], axis 1, an index of -1 at position (1, 1) means column 2 and reads element 1 *
    // 3 + 2 = 5.
    for (std::size_t d = 0; d < shape.size(); ++d) {
      std::int64_t v = d == axis ? idx[k] : index[d];
      if (d == axis && v < 0) v += x.shape()[axis];
      if (d == axis && (v < 0 || v >= x.shape()[axis]))
        ctx.fail("gather index " + std::to_string(idx[k]) + " out of range");
      src += v * xs[d];
    }
    out[k] = fx[static_cast<std::size_t>(src)];
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return {Tensor(x.type(), shape, std::move(out))};
}

std::vector<Tensor> padOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto pad = ctx.intsArg("pad");
  const std::string mode = ctx.stringArg("mode", "constant");
  const float constant = ctx.floatArg("constant_val", 0.0f);
  if (pad.size() % 2 != 0 || pad.size() / 2 > x.rank())
    ctx.fail("pad needs two entries for each of the last dimensions");
  const std::size_t rank = x.rank();
  std::vector<std::int64_t> before(rank, 0), after(rank, 0);
  // The pairs of before and after belong to the last dimensions, in order. Four entries for rank 4
  // give first = 2, so dimensions 2 and 3 are padded and the leading two stay as they are.
  const std::size_t first = rank - pad.size() / 2;
  for (std::size_t i = first; i < rank; ++i) {
    before[i] = pad[2 * (i - first)];
    after[i] = pad[2 * (i - first) + 1];
    if (before[i] < 0 || after[i] < 0) ctx.fail("negative padding");
    // A reflection does not repeat the edge element, so at most n - 1 elements are available on
    // each side. Below this limit a single reflection always lands inside the dimension.
    if (mode == "reflect" && (before[i] >= x.shape()[i] || after[i] >= x.shape()[i]))
      ctx.fail("reflect padding must be smaller than the dimension");
    // There is no edge element to repeat, and n - 1 would give the place -1.
    if (mode == "replicate" && x.shape()[i] == 0 && before[i] + after[i] > 0)
      ctx.fail("cannot replicate an empty dimension");
  }
  // After this check the element loop can take any mode other than constant and reflect to be
  // replicate.
  if (mode != "constant" && mode != "reflect" && mode != "replicate") ctx.fail("unknown pad mode \"" + mode + "\"");
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Both additions are checked one after the other; if the first overflows, the second is
    // skipped and the empty result fails below.
    const auto grown = checkedAdd(before[i], after[i]);
    const auto size = grown ? checkedAdd(x.shape()[i], *grown) : std::nullopt;
    if (!size) ctx.fail("padding too large");
    shape[i] = *size;
  }
  elementCount(ctx, shape);
  const Shape xs = rowMajorStrides(x.shape());
  const auto fx = x.asFloats();
  std::vector<float> out(static_cast<std::size_t>(elementCount(shape)));
  std::vector<std::int64_t> index(rank, 0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::int64_t src = 0;
    bool outside = false;
    for (std::size_t d = 0; d < rank; ++d) {
      std::int64_t v = index[d] - before[d];
      const std::int64_t n = x.shape()[d];
      // For a dimension of 4 under reflect, -2 reads element 2 and 4 reads 2 * 3 - 4 = 2; under
      // replicate they read 0 and 3. Under constant, v stays out of range, which is harmless
      // because `src` is then not read.
      if (v < 0 || v >= n) {
        if (mode == "constant")
          outside = true;
        else if (mode == "reflect")
          v = v < 0 ? -v : 2 * (n - 1) - v;
        else
          v = v < 0 ? 0 : n - 1;
      }
      src += v * xs[d];
    }
    out[k] = outside ? constant : fx[static_cast<std::size_t>(src)];
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return {Tensor(x.isFloat() ? x.type() : x.type(), shape, std::move(out))};
}

std::vector<Tensor> tileOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto reps = ctx.intsArg("reps");
  if (reps.size() != x.rank()) ctx.fail("reps needs one entry per dimension");
  Shape shape(x.rank());
  for (std::size_t i = 0; i < x.rank(); ++i) {
    if (reps[i] < 0) ctx.fail("negative repetition");
    const auto size = checkedMul(x.shape()[i], reps[i]);
    if (!size) ctx.fail("tile too large");
    shape[i] = *size;
  }
  elementCount(ctx, shape);
  const Shape xs = rowMajorStrides(x.shape());
  const auto fx = x.asFloats();
  std::vector<float> out(static_cast<std::size_t>(elementCount(shape)));
  std::vector<std::int64_t> index(x.rank(), 0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::int64_t src = 0;
    // The remainder wraps each coordinate back into x: size 2 repeated three times reads 0, 1, 0,
    // 1, 0, 1. A dimension of size 0 makes the output empty, so the loop does not run and nothing
    // is divided by zero.
    for (std::size_t d = 0; d < x.rank(); ++d) src += (index[d] % x.shape()[d]) * xs[d];
    out[k] = fx[static_cast<std::size_t>(src)];
    for (std::size_t d = x.rank(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return {Tensor(x.type(), shape, std::move(out))};
}

// Returns the dimensions as a list of 32-bit integers; a scalar gives an empty list.
std::vector<Tensor> shapeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  std::vector<std::int32_t> dims(x.shape().begin(), x.shape().end());
  return {Tensor::intList(std::move(dims))};
}

std::vector<Tensor> range1dOp(const OpContext& ctx) {
  const Tensor& start = ctx.tensor("start");
  const Tensor& end = ctx.tensor("end");
  const Tensor& step = ctx.tensor("step");
  const double s = step.scalarValue();
  if (s == 0) ctx.fail("range step 0");
  const double b = start.scalarValue(), e = end.scalarValue();
  // End is exclusive and a partial last step counts: 0 to 1 by 0.3 gives ceil(3.33) = 4 values, up
  // to 0.9. A step that leads away from end gives a negative quotient and so an empty range.
  const double steps = std::max(0.0, std::ceil((e - b) / s));
  // Tested while still a double, because converting an infinite or too large value to an integer
  // is undefined.
  if (!std::isfinite(steps) || steps > static_cast<double>(kMaxElements))
    ctx.fail("range from " + std::to_string(b) + " to " + std::to_string(e) + " is too long");
  const auto n = static_cast<std::int64_t>(steps);
  std::vector<float> values(static_cast<std::size_t>(n));
  // Each value is computed from the start and not from the one before, so rounding errors do not
  // build up along the range.
  for (std::int64_t i = 0; i < n; ++i)
    values[static_cast<std::size_t>(i)] = static_cast<float>(b + static_cast<double>(i) * s);
  // One floating argument is enough to make the result fp32; int32 needs all three to be integers.
  const bool floating = start.isFloat() || end.isFloat() || step.isFloat();
  return {Tensor(floating ? ScalarType::fp32 : ScalarType::int32, {n}, std::move(values))};
}

std::vector<Tensor> fillOp(const OpContext& ctx) {
  auto dims = ctx.intsArg("shape");
  Shape shape(dims.begin(), dims.end());
  elementCount(ctx, shape);
  // Without a value the result is fp32 zeros; with one, the value gives both the number and the
  // type.
  const Tensor* value = ctx.optional("value");
  const float v = value ? static_cast<float>(value->scalarValue()) : 0.0f;
  const ScalarType type = value ? value->type() : ScalarType::fp32;
  return {Tensor(type, shape, std::vector<float>(static_cast<std::size_t>(elementCount(shape)), v))};
}

// Only the type and shape of x are used, not its elements; both operations below differ just in
// the value passed.
std::vector<Tensor> onesLikeOrZeros(const OpContext& ctx, float v) {
  const Tensor& x = ctx.tensor("x");
  return {Tensor(x.type(), x.shape(), std::vector<float>(static_cast<std::size_t>(x.count()), v))};
}
std::vector<Tensor> zerosLikeOp(const OpContext& ctx) { return onesLikeOrZeros(ctx, 0.0f); }
std::vector<Tensor> onesLikeOp(const OpContext& ctx) { return onesLikeOrZeros(ctx, 1.0f); }

}  // namespace

// Arguments a kernel can do without, such as the squeeze axes, the slice strides and masks, the
// pad mode or the fill value, are not in these lists; the kernels look them up by name and supply
// their own defaults.
void registerShapeOps(KernelRegistry& r) {
  r["reshape"] = {&reshapeOp, {"x", "shape"}};
  r["transpose"] = {&transposeOp, {"x", "perm"}};
  r["expand_dims"] = {&expandDimsOp, {"x", "axes"}};
  r["squeeze"] = {&squeezeOp, {"x"}};
  r["concat"] = {&concatOp, {"values", "axis"}};
  r["stack"] = {&stackOp, {"values", "axis"}};
  r["split"] = {&splitOp, {"x", "axis"}, -1};
  r["slice_by_index"] = {&sliceByIndexOp, {"x", "begin", "end"}};
  r["slice_by_size"] = {&sliceBySizeOp, {"x", "begin", "size"}};
  r["slice_update"] = {&sliceUpdateOp, {"x", "update", "begin", "end"}};
  r["gather"] = {&gatherOp, {"x", "indices"}};
  r["gather_along_axis"] = {&gatherAlongAxisOp, {"x", "indices"}};
  r["pad"] = {&padOp, {"x", "pad"}};
  r["tile"] = {&tileOp, {"x", "reps"}};
  r["shape"] = {&shapeOp, {"x"}};
  r["range_1d"] = {&range1dOp, {"start", "end", "step"}};
  r["fill"] = {&fillOp, {"shape"}};
  r["zeros_like"] = {&zerosLikeOp, {"x"}};
  r["ones_like"] = {&onesLikeOp, {"x"}};
}

}  // namespace mlrt::detail
