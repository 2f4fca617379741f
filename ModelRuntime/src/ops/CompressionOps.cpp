// Compressed weights, expanded once when the program loads (their results
// are constants), and quantize / dequantize of run-time values:
//   constexpr_lut_to_dense        palettes (1, 2, 3, 4, 6, 8-bit indices;
//                                 per-block palettes; vector palettes)
//   constexpr_affine_dequantize   (q - zero_point) * scale along an axis
//   constexpr_blockwise_shift_scale  (q - offset) * scale per block
//   constexpr_sparse_to_dense     values at the places a bit mask marks
//   constexpr_lut_to_sparse, constexpr_sparse_blockwise_shift_scale
//                                 the same on sparse values (mask kept)
//   constexpr_cast                another element type
// The older forms (packed uint8 indices or mask with a `shape`) read too.
#include <algorithm>
#include <cmath>

#include "../ElementTypes.hpp"
#include "../Kernel.hpp"
#include "../TensorStorage.hpp"

namespace mlrt::detail {
namespace {

// For each place of a tensor of `shape`, the flat index of its block in a
// tensor of `blocks` (each of whose sizes divides the matching one).
std::vector<std::int64_t> blockIndices(const OpContext& ctx, const Shape& shape, const Shape& blocks,
                                       const char* what) {
  // Both shapes are walked with the same dimension index below, so a rank mismatch has to stop
  // here, before blocks[i] could be read past its end.
  if (blocks.size() != shape.size())
    ctx.fail(std::string(what) + " " + shapeString(blocks) + " needs the rank of " + shapeString(shape));
  const std::size_t rank = shape.size();
  // per[d] is the number of places one block covers along dimension d; strides are the row-major
  // strides of the blocks tensor, not of the dense one.
  Shape per(rank), strides(rank, 1);
  for (std::size_t i = 0; i < rank; ++i) {
    // The test on blocks[i] comes first so that the remainder never divides by zero. A block count
    // of 0 is accepted only where the dimension itself is empty.
    if (blocks[i] <= 0 ? shape[i] != 0 : shape[i] % blocks[i] != 0)
      ctx.fail(std::string(what) + " " + shapeString(blocks) + " does not divide " + shapeString(shape));
    // A block count of 0 gets 1 here to avoid a division by zero. Where the dimension is empty but
    // the block count is not, per[i] becomes 0; the output is then empty too, so the loop that
    // divides by per never runs.
    per[i] = blocks[i] > 0 ? shape[i] / blocks[i] : 1;
  }
  // Filled from the right: blocks [2, 3] give strides [3, 1].
  for (std::size_t i = rank; i-- > 1;) strides[i - 1] = strides[i] * blocks[i];
  std::vector<std::int64_t> out(static_cast<std::size_t>(elementCount(ctx, shape)));
  std::vector<std::int64_t> index(rank, 0);
  for (auto& o : out) {
    std::int64_t at = 0;
    // Dividing a coordinate by per gives its block along that dimension. With shape [4, 6] and
    // blocks [2, 3], per is [2, 2] and strides are [3, 1], so place (3, 4) falls in block (1, 2),
    // flat index 1 * 3 + 2 = 5.
    for (std::size_t d = 0; d < rank; ++d) at += index[d] / per[d] * strides[d];
    o = at;
    // Counts like an odometer: the last dimension advances fastest, which keeps index in step with
    // the row-major order of out, and a dimension that reaches its end returns to 0 and carries to
    // the left.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

// Values packed `bits` at a time from the lowest bit of each byte up.
std::vector<std::int32_t> unpackBits(const OpContext& ctx, const Tensor& bytes, int bits, std::int64_t count) {
  const auto packed = bytes.asInts();
  // Checked once for the whole run, so the loops below can index packed without a test. Five 3-bit
  // values need 15 bits, for instance, so two bytes suffice and one fails.
  if (static_cast<std::int64_t>(packed.size()) * 8 < count * bits)
    ctx.fail(std::to_string(packed.size()) + " bytes hold fewer than " + std::to_string(count) + " values of " +
             std::to_string(bits) + " bits");
  std::vector<std::int32_t> out(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    std::int32_t v = 0;
    for (int b = 0; b < bits; ++b) {
      // Bits are numbered across the whole run, so a value may straddle two bytes. With 3 bits,
      // value 2 covers bits 6, 7 and 8: its two low bits come from the top of byte 0 and its high
      // bit from the bottom of byte 1.
      const std::int64_t bit = i * bits + b;
      v |= ((packed[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) << b;
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return out;
}

Shape shapeArg(const OpContext& ctx) {
  const auto dims = ctx.intsArg("shape");
  Shape shape(dims.begin(), dims.end());
  // The count itself is dropped; the call stands here as a check on the sizes, before a caller
  // sizes a buffer from the shape.
  elementCount(ctx, shape);
  return shape;
}

// Dense values from palettes: indices [D...] and lut [G..., 2^bits, V]; with
// V > 1 each index gives V values along `vector_axis`.
struct Palettised {
  // The index shape, except that the vector axis is V times as long when V > 1.
  Shape shape;
  std::vector<float> values;
};

// Finds the palette of every index through blockIndices, then copies one value or V values from
// it. The dense and the sparse form both end here, so the layout of the result is decided in this
// one place.
Palettised lookUp(const OpContext& ctx, const Shape& indexShape, const std::vector<std::int32_t>& indices,
                  const Tensor& lut) {
  const std::size_t rank = indexShape.size();
  // The lut has one leading dimension per index dimension, then the entries, then the vector
  // length. Indices [8, 16] with lut [2, 1, 16, 1] mean two palettes of 16 entries, the first for
  // rows 0 to 3 and the second for rows 4 to 7.
  if (lut.rank() != rank + 2)
    ctx.fail("lut " + shapeString(lut.shape()) + " needs rank " + std::to_string(rank + 2) + " for indices " +
             shapeString(indexShape));
  const std::int64_t entries = lut.shape()[rank], vector = lut.shape()[rank + 1];
  const Shape groups(lut.shape().begin(), lut.shape().begin() + static_cast<std::ptrdiff_t>(rank));
  const auto block = blockIndices(ctx, indexShape, groups, "lut");
  // Declared out here because table may refer to floats placed in it, and table is read until the
  // end of the function.
  std::vector<float> scratch;
  const auto table = floatsOf(lut, scratch);
  Palettised out;
  out.shape = indexShape;
  // Equal to rank, this means no vector axis: the loop that computes the step below then runs zero
  // times.
  std::size_t axis = rank;
  if (vector != 1) {
    if (rank == 0) ctx.fail("vector palettes need indices with dimensions");
    axis = normalizeAxis(ctx, ctx.intArg("vector_axis", 0), rank);
    out.shape[axis] *= vector;
  }
  out.values.resize(static_cast<std::size_t>(elementCount(ctx, out.shape)));
  // Places after the vector axis, for the step between a vector's values.
  std::int64_t after = 1;
  for (std::size_t d = axis + 1; d < rank; ++d) after *= indexShape[d];
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::int64_t idx = indices[k];
    // Indices are data, so each is checked before it becomes an offset. One that is too large
    // would read from the next block's palette, or past the table in the last block.
    if (idx < 0 || idx >= entries)
      ctx.fail("index " + std::to_string(idx) + " outside a palette of " + std::to_string(entries));
    // The table is laid out as [block, entry, v]. Block 1, entry 3 of palettes with 16 entries and
    // V = 2 starts at (1 * 16 + 3) * 2 = 38.
    const float* entry = table.data() + (block[k] * entries + idx) * vector;
    if (vector == 1) {
      out.values[k] = entry[0];
      continue;
    }
    // Place k = (outer, a, inner) becomes (outer, a * V + v, inner).
    const auto kk = static_cast<std::int64_t>(k);
    // With index shape [2, 3], vector axis 0 and V = 2, after is 3. Place k = 4 splits into inner
    // 1, a 1 and outer 0, and its two values go to (2 + v) * 3 + 1, that is 7 and 10: column 1 of
    // rows 2 and 3 in the [4, 3] result.
    const std::int64_t inner = kk % after, a = kk / after % indexShape[axis], outer = kk / after / indexShape[axis];
    for (std::int64_t v = 0; v < vector; ++v)
      out.values[static_cast<std::size_t>((outer * indexShape[axis] * vector + a * vector + v) * after + inner)] =
          entry[v];
  }
  return out;
}

// The entry count must be an exact power of two from the list, because it alone tells how wide the
// packed indices are: 16 entries mean 4 bits, while 32 entries (5 bits) fail. The missing return
// at the end relies on ctx.fail not returning.
int bitsFor(const OpContext& ctx, std::int64_t entries) {
  for (int bits : {1, 2, 3, 4, 6, 8})
    if (entries == (std::int64_t{1} << bits)) return bits;
  ctx.fail("a palette of " + std::to_string(entries) + " entries (1, 2, 3, 4, 6 or 8-bit indices are supported)");
}

// Both forms are brought to the same arguments for lookUp; the element type of the result follows
// the lut, since the indices carry no type of their own for the values.
std::vector<Tensor> lutToDenseOp(const OpContext& ctx) {
  const Tensor& indices = ctx.tensor("indices");
  const Tensor& lut = ctx.tensor("lut");
  if (ctx.has("shape")) {
    // Older form: one palette, indices packed into bytes.
    const Shape shape = shapeArg(ctx);
    if (lut.rank() != 1) ctx.fail("lut must be one palette with the packed form, not " + shapeString(lut.shape()));
    const int bits = bitsFor(ctx, lut.count());
    const auto unpacked = unpackBits(ctx, indices, bits, elementCount(ctx, shape));
    // The single palette is given the shape [1, ..., 1, entries, 1]. Block counts of 1 put every
    // place in block 0, and the last 1 selects the single-value path. For a dense shape [3, 4] and
    // 16 entries that is [1, 1, 16, 1].
    Shape lutShape(shape.size(), 1);
    lutShape.push_back(lut.count());
    lutShape.push_back(1);
    auto out = lookUp(ctx, shape, unpacked, lut.reshaped(lutShape));
    return {Tensor(floatResultType(lut), out.shape, std::move(out.values))};
  }
  // Here the indices tensor already has one element per index and its own shape, so nothing is
  // unpacked and the lut's leading dimensions choose the palettes.
  auto out = lookUp(ctx, indices.shape(), indices.asInts(), lut);
  return {Tensor(floatResultType(lut), out.shape, std::move(out.values))};
}

// A per-axis parameter: one value, or one per place along `axis`.
std::vector<float> alongAxis(const OpContext& ctx, const Tensor* t, const char* name, const Shape& shape,
                             std::size_t axis, float fallback, std::vector<std::int64_t>& index) {
  // A missing parameter becomes one fallback value, which then applies to the whole tensor like a
  // given single value.
  std::vector<float> values = t ? t->asFloats() : std::vector<float>{fallback};
  const std::int64_t length = shape.empty() ? 1 : shape[axis];
  if (values.size() != 1 && static_cast<std::int64_t>(values.size()) != length)
    ctx.fail(std::string(name) + " has " + std::to_string(values.size()) + " values for an axis of " +
             std::to_string(length));
  // The index is shared by a caller's calls for scale and zero point: the first one fills it and
  // the next reuses it. That holds only while the calls pass the same shape and axis.
  if (index.empty()) {
    std::int64_t inner = 1;
    for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    // Each place gets its coordinate along the axis. For shape [2, 3, 4] and axis 1, inner is 4,
    // so place 17 gives 17 / 4 % 3 = 1.
    index.resize(static_cast<std::size_t>(elementCount(ctx, shape)));
    for (std::size_t k = 0; k < index.size(); ++k)
      index[k] = shape.empty() ? 0 : static_cast<std::int64_t>(k) / inner % length;
  }
  return values;
}

// (q - zero_point) * scale, the parameters along `axis`.
std::vector<Tensor> affineDequantize(const OpContext& ctx, const char* dataName) {
  const Tensor& q = ctx.tensor(dataName);
  const Tensor& scaleT = ctx.tensor("scale");
  // A scalar has no axis to normalize; the 0 is a placeholder, and alongAxis does not use it for
  // an empty shape.
  const std::size_t axis = q.rank() == 0 ? 0 : normalizeAxis(ctx, ctx.intArg("axis", 0), q.rank());
  std::vector<std::int64_t> index;
  const auto scale = alongAxis(ctx, &scaleT, "scale", q.shape(), axis, 1.0f, index);
  const auto zero = alongAxis(ctx, ctx.optional("zero_point"), "zero_point", q.shape(), axis, 0.0f, index);
  const auto values = q.asFloats();
  std::vector<float> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto i = static_cast<std::size_t>(index[k]);
    // A parameter of size 1 is read at 0 for every place, otherwise at the place's coordinate
    // along the axis. For q = 10, zero point 2 and scale 0.5 the result is 4.
    out[k] = (values[k] - zero[zero.size() == 1 ? 0 : i]) * scale[scale.size() == 1 ? 0 : i];
  }
  // The type comes from the scale, because q holds quantized numbers.
  return {Tensor(floatResultType(scaleT), q.shape(), std::move(out))};
}

// The two operations differ only in the name of the argument that holds the quantized values.
std::vector<Tensor> affineDequantizeOp(const OpContext& ctx) { return affineDequantize(ctx, "quantized_data"); }
std::vector<Tensor> dequantizeOp(const OpContext& ctx) { return affineDequantize(ctx, "input"); }

// round(x / scale) + zero_point, saturated to int8 or uint8.
std::vector<Tensor> quantizeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("input");
  const std::string dtype = ctx.stringArg("output_dtype", "int8");
  const auto type = scalarTypeFromName(dtype);
  if (!type || (*type != ScalarType::int8 && *type != ScalarType::uint8))
    ctx.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + dtype + "\"");
  const std::size_t axis = x.rank() == 0 ? 0 : normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  std::vector<std::int64_t> index;
  const auto scale = alongAxis(ctx, &ctx.tensor("scale"), "scale", x.shape(), axis, 1.0f, index);
  const auto zero = alongAxis(ctx, ctx.optional("zero_point"), "zero_point", x.shape(), axis, 0.0f, index);
  // The limits come from the output type, so the same loop serves both the signed and the unsigned
  // form.
  const auto [low, high] = integerRange(*type);
  const auto values = x.asFloats();
  std::vector<std::int32_t> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto i = static_cast<std::size_t>(index[k]);
    // The division is rounded before the zero point is added. In the default rounding mode ties go
    // to the even number: 1.25 / 0.5 = 2.5 becomes 2, and a zero point of 3 makes it 5.
    const float v = std::nearbyint(values[k] / scale[scale.size() == 1 ? 0 : i]) + zero[zero.size() == 1 ? 0 : i];
    // NaN is handled first since std::clamp would pass it through, and converting it to an integer
    // is undefined. The clamp comes before the conversion for the same reason: an infinity or a
    // large value ends at the nearer limit instead of being cast out of range.
    out[k] =
        std::isnan(v)
            ? 0
            : static_cast<std::int32_t>(std::clamp<double>(v, static_cast<double>(low), static_cast<double>(high)));
  }
  return {Tensor(*type, x.shape(), std::move(out))};
}

// (data - offset) * scale with scale and offset per block; `positions` gives
// the dense place of each value (all places when empty).
std::vector<float> shiftScale(const OpContext& ctx, const Shape& shape, const std::vector<float>& data,
                              const std::vector<std::int64_t>& positions, const Tensor& scaleT) {
  // The shape of scale defines the blocks; data may hold fewer values than `shape` has places, so
  // the block list is built for the dense shape.
  const auto block = blockIndices(ctx, shape, scaleT.shape(), "scale");
  std::vector<float> scratch;
  const auto scale = floatsOf(scaleT, scratch);
  std::vector<float> offset;
  if (const Tensor* o = ctx.optional("offset")) {
    // One block number b indexes both scale and offset below, which is right only if their shapes
    // are equal.
    if (o->shape() != scaleT.shape())
      ctx.fail("offset " + shapeString(o->shape()) + " needs the shape of scale " + shapeString(scaleT.shape()));
    offset = o->asFloats();
  }
  std::vector<float> out(data.size());
  for (std::size_t k = 0; k < data.size(); ++k) {
    // For sparse data k counts the kept values, so the block must be found from the dense place
    // positions[k]. A sparse tensor that marks nothing also passes an empty list, but its data is
    // empty then and the loop does not run.
    const auto b = static_cast<std::size_t>(block[static_cast<std::size_t>(positions.empty() ? k : positions[k])]);
    out[k] = (data[k] - (offset.empty() ? 0.0f : offset[b])) * scale[b];
  }
  return out;
}

std::vector<Tensor> blockwiseShiftScaleOp(const OpContext& ctx) {
  const Tensor& data = ctx.tensor("data");
  const Tensor& scale = ctx.tensor("scale");
  return {Tensor(floatResultType(scale), data.shape(), shiftScale(ctx, data.shape(), data.asFloats(), {}, scale))};
}

// The mask as 0/1 per place; the older form packs it into bytes with a `shape`.
std::pair<Shape, std::vector<std::int32_t>> maskOf(const OpContext& ctx, const char* name) {
  // Callers must test the result against 0 rather than 1: the packed form yields single bits, but
  // the other form hands on the mask's integers as they are.
  const Tensor& mask = ctx.tensor(name);
  if (ctx.has("shape")) {
    const Shape shape = shapeArg(ctx);
    return {shape, unpackBits(ctx, mask, 1, elementCount(ctx, shape))};
  }
  return {mask.shape(), mask.asInts()};
}

// The dense places of the marked values, in order.
std::vector<std::int64_t> markedPlaces(const std::vector<std::int32_t>& mask) {
  // Ascending order is what pairs the lists: value i belongs to the i-th marked place in row-major
  // order. The mask 0 1 1 0 1 gives places 1, 2, 4.
  std::vector<std::int64_t> places;
  for (std::size_t k = 0; k < mask.size(); ++k)
    if (mask[k] != 0) places.push_back(static_cast<std::int64_t>(k));
  return places;
}

// Has to run before the places are used to index the values: with too few values the loops would
// read past the end, and surplus ones would be dropped unnoticed.
void checkCount(const OpContext& ctx, std::size_t values, std::size_t marked) {
  if (values != marked)
    ctx.fail("the mask marks " + std::to_string(marked) + " places for " + std::to_string(values) + " values");
}

std::vector<Tensor> sparseToDenseOp(const OpContext& ctx) {
  const Tensor& data = ctx.tensor("nonzero_data");
  const auto [shape, mask] = maskOf(ctx, "mask");
  const auto places = markedPlaces(mask);
  const auto values = data.asFloats();
  checkCount(ctx, values.size(), places.size());
  // Starting from zeros settles the unmarked places, so only the marked ones are written. Mask 0 1
  // 0 1 with values 5, 7 gives 0 5 0 7.
  std::vector<float> dense(mask.size(), 0.0f);
  for (std::size_t i = 0; i < places.size(); ++i) dense[static_cast<std::size_t>(places[i])] = values[i];
  return {Tensor(floatResultType(data), shape, std::move(dense))};
}

// The marked values of a dense tensor and its mask, as (mask, values).
std::vector<Tensor> sparseOf(const Shape& shape, const std::vector<float>& dense, const std::vector<std::int32_t>& mask,
                             ScalarType type) {
  // Collects in the same row-major order as markedPlaces, so the result can be expanded again.
  // `dense` must have an element for every place of the mask.
  std::vector<float> values;
  for (std::size_t k = 0; k < mask.size(); ++k)
    if (mask[k] != 0) values.push_back(dense[k]);
  // Taken before the values are moved, because the order in which constructor arguments are
  // evaluated is not fixed.
  const auto n = static_cast<std::int64_t>(values.size());
  return {Tensor(ScalarType::uint1, shape, mask), Tensor(type, {n}, std::move(values))};
}

// Palettes are chosen by dense position, so the kept indices are first spread over the dense
// shape, looked up there, and then gathered again through the mask.
std::vector<Tensor> lutToSparseOp(const OpContext& ctx) {
  const Tensor& maskT = ctx.tensor("indices_mask");
  const Tensor& data = ctx.tensor("indices_nonzero_data");
  const Tensor& lut = ctx.tensor("lut");
  const auto mask = maskT.asInts();
  const auto places = markedPlaces(mask);
  const auto indices = data.asInts();
  checkCount(ctx, indices.size(), places.size());
  // Unmarked places look up entry 0; they are left out again below.
  std::vector<std::int32_t> dense(mask.size(), 0);
  for (std::size_t i = 0; i < places.size(); ++i) dense[static_cast<std::size_t>(places[i])] = indices[i];
  auto looked = lookUp(ctx, maskT.shape(), dense, lut);
  // A vector palette widens the mask along its axis.
  std::vector<std::int32_t> wideMask = mask;
  // The shapes differ only when V > 1 and the axis is not empty; otherwise the mask already fits
  // the result.
  if (looked.shape != maskT.shape()) {
    const std::size_t axis = normalizeAxis(ctx, ctx.intArg("vector_axis", 0), maskT.rank());
    // V is recovered from the two shapes: an axis of 4 that became 8 gives 2.
    const std::int64_t vector = looked.shape[axis] / std::max<std::int64_t>(maskT.shape()[axis], 1);
    std::int64_t after = 1;
    for (std::size_t d = axis + 1; d < maskT.rank(); ++d) after *= maskT.shape()[d];
    wideMask.assign(looked.values.size(), 0);
    for (std::size_t k = 0; k < mask.size(); ++k) {
      const auto kk = static_cast<std::int64_t>(k);
      // The same split of k as in lookUp, and it has to stay the same, or the mask would mark
      // other places than the ones the values were written to. Mask 1 0 with V = 2 becomes 1 1 0
      // 0.
      const std::int64_t inner = kk % after, a = kk / after % maskT.shape()[axis],
                         outer = kk / after / maskT.shape()[axis];
      for (std::int64_t v = 0; v < vector; ++v)
        wideMask[static_cast<std::size_t>((outer * maskT.shape()[axis] * vector + a * vector + v) * after + inner)] =
            mask[k];
    }
  }
  return sparseOf(looked.shape, looked.values, wideMask, floatResultType(lut));
}

std::vector<Tensor> sparseBlockwiseShiftScaleOp(const OpContext& ctx) {
  const Tensor& maskT = ctx.tensor("data_mask");
  const Tensor& data = ctx.tensor("nonzero_data");
  const Tensor& scale = ctx.tensor("scale");
  const auto mask = maskT.asInts();
  const auto places = markedPlaces(mask);
  const auto values = data.asFloats();
  checkCount(ctx, values.size(), places.size());
  // The kept values are scaled without being expanded; `places` tells shiftScale which block each
  // belongs to.
  auto out = shiftScale(ctx, maskT.shape(), values, places, scale);
  const auto n = static_cast<std::int64_t>(out.size());
  // Mask first, then values, the same order of results as sparseOf gives.
  return {Tensor(ScalarType::uint1, maskT.shape(), mask), Tensor(floatResultType(scale), {n}, std::move(out))};
}

std::vector<Tensor> castOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("source_val");
  const std::string name = ctx.stringArg("output_dtype", "fp32");
  const auto type = scalarTypeFromName(name);
  // An unknown name and the string type are refused together, so *type is a numeric type from here
  // on.
  if (!type || *type == ScalarType::string) ctx.fail("cannot cast to \"" + name + "\"");
  // Widening keeps every value: the result shares the source's storage, so
  // a weight stored in half precision is held once.
  if (x.isFloat() && x.count() > 0 && (*type == ScalarType::fp32 || *type == ScalarType::fp64))
    return {TensorStorage::widened(x, *type)};
  // Reached by integer sources, by empty tensors and by targets other than fp32 and fp64; these
  // are converted instead of sharing storage.
  return {x.cast(*type)};
}

}  // namespace

// The number after the argument names is the count of results: 2 for the operations that return a
// mask along with the values. The trailing true is set on the constexpr_ entries alone; quantize
// and dequantize, which take run-time values, leave it out.
void registerCompressionOps(KernelRegistry& r) {
  r["constexpr_lut_to_dense"] = {&lutToDenseOp, {"indices", "lut"}, 1, nullptr, true};
  r["constexpr_affine_dequantize"] = {&affineDequantizeOp, {"quantized_data", "scale"}, 1, nullptr, true};
  r["constexpr_blockwise_shift_scale"] = {&blockwiseShiftScaleOp, {"data", "scale"}, 1, nullptr, true};
  r["constexpr_sparse_to_dense"] = {&sparseToDenseOp, {"nonzero_data", "mask"}, 1, nullptr, true};
  r["constexpr_lut_to_sparse"] = {&lutToSparseOp, {"indices_mask", "indices_nonzero_data", "lut"}, 2, nullptr, true};
  r["constexpr_sparse_blockwise_shift_scale"] = {
      &sparseBlockwiseShiftScaleOp, {"data_mask", "nonzero_data", "scale"}, 2, nullptr, true};
  r["constexpr_cast"] = {&castOp, {"source_val", "output_dtype"}, 1, nullptr, true};
  r["quantize"] = {&quantizeOp, {"input", "scale", "output_dtype"}};
  r["dequantize"] = {&dequantizeOp, {"input", "scale"}};
}

}  // namespace mlrt::detail
