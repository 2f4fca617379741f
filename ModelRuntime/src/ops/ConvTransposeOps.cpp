// Transposed convolution over [N, C, W] and [N, C, H, W]: weight
// [C_in, C_out / groups, kH, kW]; strides, dilations, groups, pad_type
// (valid, same, custom with pad) and output_shape, which may ask for more
// than the padded result (output padding: the extra places hold the bias).
#include <algorithm>
#include <limits>

#include "../Blas.hpp"
#include "../Kernel.hpp"
#include "../Parallel.hpp"
#include "../Sizes.hpp"

namespace mlrt::detail {
namespace {

// Works in two stages: a matrix product gives, for every kernel tap and input place, the amount to
// add, and a scatter loop then adds each amount to the output place it reaches. Sizes are settled
// and checked first, so the loops run without overflow tests.
std::vector<Tensor> convTransposeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& weight = ctx.tensor("weight");
  // The rank is unsigned, so ranks below 2 are turned into 0 instead of wrapping around to a huge
  // number.
  const std::size_t spatial = x.rank() >= 2 ? x.rank() - 2 : 0;
  if (spatial != 1 && spatial != 2)
    ctx.fail("conv_transpose supports 1-D and 2-D inputs, not rank " + std::to_string(x.rank()));
  if (weight.rank() != x.rank())
    ctx.fail("weight rank " + std::to_string(weight.rank()) + " does not match input rank " + std::to_string(x.rank()));
  const std::int64_t groups = ctx.intArg("groups", 1);
  const std::int64_t batch = x.shape()[0], cin = x.shape()[1];
  // groups is tested first, because the remainder would otherwise divide by zero.
  if (groups <= 0 || weight.shape()[0] != cin || cin % groups != 0)
    ctx.fail("weight " + shapeString(weight.shape()) + " does not fit input " + shapeString(x.shape()) + " with " +
             std::to_string(groups) + " groups");
  const std::int64_t cinG = cin / groups, coutG = weight.shape()[1];
  const auto cout = checkedMul(coutG, groups);
  if (!cout) ctx.fail("too many output channels");
  auto strides = ctx.intsArg("strides", std::vector<std::int64_t>(spatial, 1));
  auto dilations = ctx.intsArg("dilations", std::vector<std::int64_t>(spatial, 1));
  if (strides.size() != spatial || dilations.size() != spatial)
    ctx.fail("strides and dilations need one entry per spatial dimension");
  for (auto v : strides)
    if (v <= 0 || v > kMaxElements) ctx.fail("strides must be positive");
  for (auto v : dilations)
    if (v <= 0 || v > kMaxElements) ctx.fail("dilations must be positive");
  // Dimensions as (H, W); 1-D runs with H = 1.
  const std::int64_t in[2] = {spatial == 2 ? x.shape()[2] : 1, x.shape().back()};
  // A 1-D kernel gets height 1, stride 1 and dilation 1 in slot 0, so one set of loops serves both
  // ranks and the width is in slot 1 for either.
  const std::int64_t k[2] = {spatial == 2 ? weight.shape()[2] : 1, weight.shape().back()};
  const std::int64_t s[2] = {spatial == 2 ? strides[0] : 1, strides.back()};
  const std::int64_t d[2] = {spatial == 2 ? dilations[0] : 1, dilations.back()};
  std::int64_t full[2], padBegin[2] = {0, 0}, padEnd[2] = {0, 0}, out[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const auto span = checkedMul(k[i] - 1, d[i]);
    // An empty input reaches nothing; without the special case, in - 1 would make the reach
    // negative.
    const auto reach = in[i] > 0 ? checkedMul(in[i] - 1, s[i]) : std::optional<std::int64_t>(0);
    if (k[i] <= 0 || !span || !reach || *span + *reach + 1 > kMaxElements)
      ctx.fail("the transposed convolution is too large");
    // The size before padding is removed. Three inputs at stride 2 with a kernel of 3 and dilation
    // 1 give 4 + 2 + 1 = 7.
    full[i] = in[i] > 0 ? *reach + *span + 1 : 0;
  }
  const std::string padType = ctx.stringArg("pad_type", "valid");
  if (padType == "custom") {
    const auto pads = ctx.intsArg("pad", std::vector<std::int64_t>(2 * spatial, 0));
    if (pads.size() != 2 * spatial) ctx.fail("pad needs two entries per spatial dimension");
    for (std::size_t i = 0; i < spatial; ++i) {
      // Entries come as begin, end per spatial dimension; the single pair of a 1-D input belongs
      // to the width, slot 1.
      const std::size_t dim = spatial == 2 ? i : 1;
      padBegin[dim] = pads[2 * i];
      padEnd[dim] = pads[2 * i + 1];
      if (padBegin[dim] < 0 || padEnd[dim] < 0 || padBegin[dim] > kMaxElements || padEnd[dim] > kMaxElements)
        ctx.fail("pad values must be between 0 and the tensor size limit");
    }
  } else if (padType == "same" || padType == "same_lower") {
    for (std::size_t i = 2 - spatial; i < 2; ++i) {
      // Removes just enough to leave in * stride places: for the 7 above, 7 - 3 * 2 = 1. The odd
      // place is cut at the end for "same" and at the beginning for "same_lower". If the kernel is
      // too short to fill in * stride, nothing is removed and the output stays shorter.
      const std::int64_t total = std::max<std::int64_t>(0, full[i] - in[i] * s[i]);
      padBegin[i] = padType == "same" ? total / 2 : total - total / 2;
      padEnd[i] = total - padBegin[i];
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  // Padding larger than the result gives an empty dimension, not a negative one.
  for (std::size_t i = 0; i < 2; ++i) out[i] = std::max<std::int64_t>(0, full[i] - padBegin[i] - padEnd[i]);
  if (ctx.has("output_shape")) {
    const auto shape = ctx.intsArg("output_shape");
    if (shape.size() != spatial && shape.size() != spatial + 2)
      ctx.fail("output_shape needs " + std::to_string(spatial) + " or " + std::to_string(spatial + 2) + " entries");
    // Skips the batch and channel entries when the full shape was given.
    const std::size_t first = shape.size() - spatial;
    if (shape.size() == spatial + 2 && (shape[0] != batch || shape[1] != *cout))
      ctx.fail("output_shape " + shapeString(Shape(shape.begin(), shape.end())) + " does not fit the batch and " +
               std::to_string(*cout) + " channels");
    for (std::size_t i = 0; i < spatial; ++i) {
      const std::size_t dim = spatial == 2 ? i : 1;
      if (shape[first + i] < 0 || shape[first + i] > kMaxElements) ctx.fail("output_shape holds a bad size");
      // Only the output size is replaced; padBegin stays, so every tap lands where it did before.
      // A larger size adds places at the end, a smaller one cuts them there.
      out[dim] = shape[first + i];
    }
  }
  Shape shape = {batch, *cout};
  if (spatial == 2) shape.push_back(out[0]);
  shape.push_back(out[1]);
  elementCount(ctx, shape);
  // These live as long as the function because px, pw and bias may point into them.
  std::vector<float> sx, sw, sb;
  const float* px = floatsOf(x, sx).data();
  const float* pw = floatsOf(weight, sw).data();
  const float* bias = nullptr;
  if (const Tensor* b = ctx.optional("bias")) {
    if (b->count() != *cout)
      ctx.fail("bias has " + std::to_string(b->count()) + " values for " + std::to_string(*cout) + " channels");
    bias = floatsOf(*b, sb).data();
  }
  const std::int64_t taps = k[0] * k[1], inPlane = in[0] * in[1], outPlane = out[0] * out[1];
  const std::int64_t rows = coutG * taps;
  // gemm takes its sizes as int, so the columns, one group's weights and the input must each stay
  // within that range before the casts below.
  for (auto n : {elementCount(ctx, {rows, inPlane}), elementCount(ctx, {cinG, rows}), x.count()})
    if (n > std::numeric_limits<int>::max()) ctx.fail("products over more than 2^31 elements are not supported");
  FloatResult result(
      x.type() == ScalarType::fp16 && weight.type() == ScalarType::fp16 ? ScalarType::fp16 : ScalarType::fp32, shape);
  float* y = result.data();
  // Every output place starts from its bias.
  parallelFor(batch * *cout, outPlane, [&](std::int64_t begin, std::int64_t end) {
    // r counts channels through all batches, so r % cout is the channel within its batch.
    for (std::int64_t r = begin; r < end; ++r)
      std::fill(y + r * outPlane, y + (r + 1) * outPlane, bias ? bias[r % *cout] : 0.0f);
  });
  // With no input places or no taps the bias is the whole answer, and the product with zero sizes
  // is skipped.
  if (inPlane == 0 || rows == 0) return {result.take()};
  // columns[(co, kh, kw), input place] = sum over ci of w[ci, co, kh, kw] x[ci, place],
  // then each column value lands on the output place its tap reaches.
  std::vector<float> columns(static_cast<std::size_t>(rows * inPlane));
  for (std::int64_t n = 0; n < batch; ++n) {
    for (std::int64_t g = 0; g < groups; ++g) {
      // One group reads cinG input channels; its weights start after those of the earlier groups,
      // each input channel having coutG * taps of them.
      const float* xg = px + (n * cin + g * cinG) * inPlane;
      const float* wg = pw + g * cinG * rows;
      // The weights are stored as [cinG, rows] and are transposed in the product with x as [cinG,
      // inPlane], giving [rows, inPlane]. The factor 0.0f makes gemm overwrite columns, which is
      // why one buffer can serve every group and batch.
      gemm(true, false, static_cast<int>(rows), static_cast<int>(inPlane), static_cast<int>(cinG), 1.0f, wg,
           static_cast<int>(rows), xg, static_cast<int>(inPlane), 0.0f, columns.data(), static_cast<int>(inPlane));
      float* yg = y + (n * *cout + g * coutG) * outPlane;
      // Split by output channel: each channel adds to its own plane only and columns is just read,
      // so the threads need no locking.
      parallelFor(coutG, 2 * taps * inPlane, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t co = begin; co < end; ++co) {
          float* plane = yg + co * outPlane;
          for (std::int64_t kh = 0; kh < k[0]; ++kh)
            for (std::int64_t kw = 0; kw < k[1]; ++kw) {
              // The row number follows the weight's own order (co, kh, kw), because the product
              // keeps that order.
              const float* col = columns.data() + ((co * k[0] + kh) * k[1] + kw) * inPlane;
              // Input column iw lands on iw * s + kw * d - pad, kept inside [0, out).
              const std::int64_t shift = kw * d[1] - padBegin[1];
              // Rounds -shift / stride up to the first column that lands at 0 or later. For shift
              // -3 and stride 2 it is 2, which lands on 1, while column 1 would land on -1.
              const std::int64_t firstW = shift >= 0 ? 0 : (-shift + s[1] - 1) / s[1];
              // An exclusive bound. The negative case is tested on its own because integer
              // division rounds toward zero: -1 / 2 + 1 would be 1 and let column 0 in.
              const std::int64_t lastW = out[1] - 1 - shift < 0 ? 0 : std::min(in[1], (out[1] - 1 - shift) / s[1] + 1);
              for (std::int64_t ih = 0; ih < in[0]; ++ih) {
                const std::int64_t oh = ih * s[0] + kh * d[0] - padBegin[0];
                // Rows are tested one at a time, while the column limits were worked out before
                // this loop, which keeps the innermost loops free of tests.
                if (oh < 0 || oh >= out[0]) continue;
                const float* from = col + ih * in[1];
                float* row = plane + oh * out[1];
                // Stride 1 gets a loop over adjacent places; the result is the same as the general
                // loop's. Both add rather than assign, since several taps can reach one output
                // place.
                if (s[1] == 1)
                  for (std::int64_t iw = firstW; iw < lastW; ++iw) row[iw + shift] += from[iw];
                else
                  for (std::int64_t iw = firstW; iw < lastW; ++iw) row[iw * s[1] + shift] += from[iw];
              }
            }
        }
      });
    }
  }
  return {result.take()};
}

}  // namespace

void registerConvTransposeOps(KernelRegistry& r) { r["conv_transpose"] = {&convTransposeOp, {"x", "weight"}}; }

}  // namespace mlrt::detail
