// Resampling and rearranging: upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor, resize_bilinear over the last two dimensions;
// pixel_shuffle, pixel_unshuffle, space_to_depth, depth_to_space,
// space_to_batch, batch_to_space; sliding_windows, crop, flatten2d,
// reshape_like and fill_like.
#include <algorithm>
#include <cmath>

#include "../Kernel.hpp"
#include "../Sizes.hpp"

namespace mlrt::detail {
namespace {

// Where output place i reads along one dimension: two neighbours and the
// weight of the second.
struct Tap {
  // Both are indices into the input dimension. They are equal when a single input place is wanted.
  std::int64_t low, high;
  // A weight of 0.25 means 0.75 of low plus 0.25 of high.
  float weight;
};

// The source coordinate of each output place, as a pair of neighbours.
template <typename Source>
std::vector<Tap> tapsOf(std::int64_t in, std::int64_t out, Source source) {
  std::vector<Tap> taps(static_cast<std::size_t>(out));
  for (std::int64_t i = 0; i < out; ++i) {
    // Half-pixel coordinates can fall outside the input, such as -0.25, and are pulled to the
    // nearest edge. The inner max keeps the upper bound at 0 for an empty dimension, because
    // std::clamp needs its bounds in order.
    float src = std::clamp(source(i), 0.0f, static_cast<float>(std::max<std::int64_t>(in - 1, 0)));
    const auto low = static_cast<std::int64_t>(std::floor(src));
    // With in = 4, a source of 2.25 becomes {2, 3, 0.25}. A source of 3 becomes {3, 3, 0}, as the
    // min stops high from passing the last place.
    taps[static_cast<std::size_t>(i)] = {low, std::min(low + 1, in - 1), src - static_cast<float>(low)};
  }
  return taps;
}

// Bilinear (or, with weights 0, nearest) resampling of the last two dimensions.
Tensor resample(const OpContext& ctx, const Tensor& x, std::int64_t outH, std::int64_t outW,
                const std::vector<Tap>& rows, const std::vector<Tap>& cols) {
  // rows must hold outH taps and cols outW taps, with indices that fit inH and inW; the loops
  // below do not check them.
  const std::int64_t inH = x.shape()[x.rank() - 2], inW = x.shape().back();
  Shape shape = x.shape();
  shape[shape.size() - 2] = outH;
  shape.back() = outW;
  // All leading dimensions are folded into one count of planes. The max avoids dividing by zero;
  // an empty input then has 0 planes, so its taps are never used to read.
  const std::int64_t planes = x.count() / std::max<std::int64_t>(inH * inW, 1);
  elementCount(ctx, shape);
  // Declared at function scope because the data returned by floatsOf may live in it while the
  // loops read.
  std::vector<float> sx;
  const float* in = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), shape);
  float* out = result.data();
  for (std::int64_t p = 0; p < planes; ++p) {
    const float* plane = in + p * inH * inW;
    float* o = out + p * outH * outW;
    for (std::int64_t i = 0; i < outH; ++i) {
      const Tap& r = rows[static_cast<std::size_t>(i)];
      for (std::int64_t j = 0; j < outW; ++j) {
        const Tap& c = cols[static_cast<std::size_t>(j)];
        // Blends along the width in both rows, then along the height. With top values 0 and 4,
        // bottom values 8 and 12, column weight 0.25 and row weight 0.5, top is 1, bottom is 9 and
        // the result is 5. All four places are read even when the weights are 0, so high must be a
        // valid index there too.
        const float top = plane[r.low * inW + c.low] * (1 - c.weight) + plane[r.low * inW + c.high] * c.weight;
        const float bottom = plane[r.high * inW + c.low] * (1 - c.weight) + plane[r.high * inW + c.high] * c.weight;
        o[i * outW + j] = top * (1 - r.weight) + bottom * r.weight;
      }
    }
  }
  return result.take();
}

// Must run before the callers index the shape with rank - 2, which would wrap around for a rank
// below 2.
void checkSpatial(const OpContext& ctx, const Tensor& x) {
  if (x.rank() < 3) ctx.fail("x must have at least three dimensions, not " + shapeString(x.shape()));
}

// Rounds down, so size 5 with factor 1.5 gives 7, and size 1 with factor 0.5 gives an empty
// dimension.
std::int64_t scaled(const OpContext& ctx, std::int64_t size, float factor) {
  const double out = std::floor(static_cast<double>(size) * factor);
  // The negated test also rejects NaN. The upper limit is compared while the value is still a
  // double, before the conversion to an integer could go out of range.
  if (!(factor > 0) || out > static_cast<double>(kMaxElements)) ctx.fail("scale factors must be positive");
  return static_cast<std::int64_t>(out);
}

// scale is the input distance covered by one output step. For in = 2, out = 4 and scale 0.5 the
// places read are 0, 0, 1, 1.
std::vector<Tap> nearest(std::int64_t in, std::int64_t out, float scale) {
  std::vector<Tap> taps(static_cast<std::size_t>(out));
  for (std::int64_t i = 0; i < out; ++i) {
    // The cap at in - 1 covers products that reach the end of the input, for example through float
    // rounding. No lower bound is needed because i and scale are not negative.
    const auto src = std::min(static_cast<std::int64_t>(std::floor(static_cast<float>(i) * scale)), in - 1);
    taps[static_cast<std::size_t>(i)] = {src, src, 0.0f};
  }
  return taps;
}

// The step is the inverse of the requested factor, not the ratio of the actual sizes. The two
// differ once the output size has been rounded down: size 5 with factor 1.5 gives 7 places with a
// step of about 0.667, while 5 / 7 is about 0.714.
std::vector<Tensor> upsampleNearestOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkSpatial(ctx, x);
  const float fh = ctx.floatArg("scale_factor_height", 1.0f), fw = ctx.floatArg("scale_factor_width", 1.0f);
  const std::int64_t inH = x.shape()[x.rank() - 2], inW = x.shape().back();
  const std::int64_t outH = scaled(ctx, inH, fh), outW = scaled(ctx, inW, fw);
  return {resample(ctx, x, outH, outW, nearest(inH, outH, static_cast<float>(1.0 / fh)),
                   nearest(inW, outW, static_cast<float>(1.0 / fw)))};
}

// Here the output size is given and the step follows from it: 4 places resized to 2 have a step of
// 2 and read places 0 and 2.
std::vector<Tensor> resizeNearestOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkSpatial(ctx, x);
  const std::int64_t inH = x.shape()[x.rank() - 2], inW = x.shape().back();
  const std::int64_t outH = ctx.intArg("target_size_height", 1), outW = ctx.intArg("target_size_width", 1);
  // Each size is bounded here because the tap vectors are allocated from it before resample looks
  // at the full shape.
  if (outH <= 0 || outW <= 0 || outH > kMaxElements || outW > kMaxElements) ctx.fail("target sizes must be positive");
  return {resample(ctx, x, outH, outW, nearest(inH, outH, static_cast<float>(inH) / static_cast<float>(outH)),
                   nearest(inW, outW, static_cast<float>(inW) / static_cast<float>(outW)))};
}

// Coordinates: aligned corners (the ends meet), half-pixel centres, or the
// plain scaled index.
std::vector<Tap> linearTaps(std::int64_t in, std::int64_t out, float scale, bool alignCorners, bool halfPixel) {
  // scale is ignored in this mode. For in = 3 and out = 5 the step is 2 / 4 = 0.5, giving 0, 0.5,
  // 1, 1.5, 2. A single output place uses step 0 and reads the first input place, which avoids
  // dividing by zero.
  if (alignCorners) {
    const float step = out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.0f;
    return tapsOf(in, out, [=](std::int64_t i) { return step * static_cast<float>(i); });
  }
  // For in = 2, out = 4 and scale 0.5 this gives -0.25, 0.25, 0.75, 1.25, which tapsOf clamps to
  // 0, 0.25, 0.75, 1.
  if (halfPixel) return tapsOf(in, out, [=](std::int64_t i) { return scale * (static_cast<float>(i) + 0.5f) - 0.5f; });
  // The same sizes give 0, 0.5, 1, 1.5 here, and the last is clamped to 1.
  return tapsOf(in, out, [=](std::int64_t i) { return scale * static_cast<float>(i); });
}

std::vector<Tensor> upsampleBilinearOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkSpatial(ctx, x);
  const float fh = ctx.floatArg("scale_factor_height", 1.0f), fw = ctx.floatArg("scale_factor_width", 1.0f);
  const bool align = ctx.boolArg("align_corners", false);
  // The default is the opposite of align_corners, so setting align_corners alone does not run into
  // the conflict below. Setting both to false selects the plain scaled index.
  const bool half = ctx.boolArg("half_pixel_centers", !align);
  if (align && half) ctx.fail("align_corners and half_pixel_centers cannot both be set");
  const std::int64_t inH = x.shape()[x.rank() - 2], inW = x.shape().back();
  const std::int64_t outH = scaled(ctx, inH, fh), outW = scaled(ctx, inW, fw);
  return {resample(ctx, x, outH, outW, linearTaps(inH, outH, static_cast<float>(1.0 / fh), align, half),
                   linearTaps(inW, outW, static_cast<float>(1.0 / fw), align, half))};
}

// Unlike the upsample variant, the coordinate rule comes from one mode string, so the two flags
// can never both be set.
std::vector<Tensor> resizeBilinearOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkSpatial(ctx, x);
  const std::int64_t inH = x.shape()[x.rank() - 2], inW = x.shape().back();
  const std::int64_t outH = ctx.intArg("target_size_height", 1), outW = ctx.intArg("target_size_width", 1);
  if (outH <= 0 || outW <= 0 || outH > kMaxElements || outW > kMaxElements) ctx.fail("target sizes must be positive");
  const std::string mode = ctx.stringArg("sampling_mode", "DEFAULT");
  // DEFAULT leaves both flags false, and linearTaps then uses the plain scaled index.
  bool align = false, half = false;
  if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS")
    align = true;
  else if (mode == "OFFSET_CORNERS" || mode == "UNALIGN_CORNERS")
    half = true;
  else if (mode != "DEFAULT")
    ctx.fail("unknown sampling_mode \"" + mode + "\"");
  return {resample(ctx, x, outH, outW,
                   linearTaps(inH, outH, static_cast<float>(inH) / static_cast<float>(outH), align, half),
                   linearTaps(inW, outW, static_cast<float>(inW) / static_cast<float>(outW), align, half))};
}

// out[n, c', h', w'] = x[n, c, h, w] through a map from output to input places.
template <typename Map>
Tensor rearrange(const OpContext& ctx, const Tensor& x, const Shape& shape, Map map) {
  elementCount(ctx, shape);
  std::vector<float> sx;
  const auto in = floatsOf(x, sx);
  // These are the input's sizes and serve to flatten the mapped place; the loops run over the
  // output's sizes.
  const std::int64_t C = x.shape()[1], H = x.shape()[2], W = x.shape()[3];
  std::vector<float> out(static_cast<std::size_t>(elementCount(shape)));
  // k counts output places in the same order as the nested loops, so the output is filled from
  // front to back.
  std::size_t k = 0;
  for (std::int64_t n = 0; n < shape[0]; ++n)
    for (std::int64_t c = 0; c < shape[1]; ++c)
      for (std::int64_t h = 0; h < shape[2]; ++h)
        for (std::int64_t w = 0; w < shape[3]; ++w, ++k) {
          // The map fills in the input's n, c, h and w. When it returns false the place is written
          // as zero and from is not used, so it may then hold coordinates outside the input.
          std::int64_t from[4];
          if (map(n, c, h, w, from))
            out[k] = in[static_cast<std::size_t>(((from[0] * C + from[1]) * H + from[2]) * W + from[3])];
          else
            out[k] = 0.0f;
        }
  return Tensor(x.isFloat() ? x.type() : x.type(), shape, std::move(out));
}

// rearrange and its callers index four dimensions directly, so this check has to come first.
void checkRank4(const OpContext& ctx, const Tensor& x) {
  if (x.rank() != 4) ctx.fail("x must be [N, C, H, W], not " + shapeString(x.shape()));
}

// A missing factor counts as 1, which turns the rearranging ops into plain copies. The cap of
// 65536 keeps the squared factor at 2^32 or less, well inside 64 bits.
std::int64_t factorArg(const OpContext& ctx, const char* name) {
  const std::int64_t f = ctx.intArg(name, 1);
  if (f <= 0 || f > 65536) ctx.fail(std::string(name) + " must be positive");
  return f;
}

std::vector<Tensor> pixelShuffleOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  const std::int64_t r = factorArg(ctx, "upscale_factor");
  if (x.shape()[1] % (r * r) != 0) ctx.fail("channels " + std::to_string(x.shape()[1]) + " are not a multiple of r²");
  const Shape shape = {x.shape()[0], x.shape()[1] / (r * r), x.shape()[2] * r, x.shape()[3] * r};
  return {rearrange(ctx, x, shape, [&](auto n, auto c, auto h, auto w, std::int64_t* f) {
    // The position inside each r × r cell selects the input channel. With r = 2, output c = 1, h =
    // 3, w = 2 reads channel 1 * 4 + 1 * 2 + 0 = 6 at row 1, column 1.
    f[0] = n, f[1] = c * r * r + h % r * r + w % r, f[2] = h / r, f[3] = w / r;
    return true;
  })};
}

std::vector<Tensor> pixelUnshuffleOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  const std::int64_t r = factorArg(ctx, "downscale_factor");
  if (x.shape()[2] % r != 0 || x.shape()[3] % r != 0) ctx.fail("height and width must be multiples of the factor");
  const Shape shape = {x.shape()[0], x.shape()[1] * r * r, x.shape()[2] / r, x.shape()[3] / r};
  return {rearrange(ctx, x, shape, [&](auto n, auto c, auto h, auto w, std::int64_t* f) {
    // Undoes the channel order of pixel_shuffle. With r = 2, output channel 7 has i = 3 / 2 = 1
    // and j = 1, and reads input channel 1 at the odd rows and columns.
    const std::int64_t i = c % (r * r) / r, j = c % r;
    f[0] = n, f[1] = c / (r * r), f[2] = h * r + i, f[3] = w * r + j;
    return true;
  })};
}

// Differs from pixel_unshuffle in channel order: here all C channels of one block offset stand
// together, while there all offsets of one channel do.
std::vector<Tensor> spaceToDepthOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  const std::int64_t b = factorArg(ctx, "block_size"), C = x.shape()[1];
  if (x.shape()[2] % b != 0 || x.shape()[3] % b != 0) ctx.fail("height and width must be multiples of block_size");
  const Shape shape = {x.shape()[0], C * b * b, x.shape()[2] / b, x.shape()[3] / b};
  return {rearrange(ctx, x, shape, [&](auto n, auto c, auto h, auto w, std::int64_t* f) {
    // With C = 3 and b = 2, output channel 7 is block 2, channel 1, so it reads row offset 1 and
    // column offset 0. With no channels the map is not called, so the division by C is not
    // reached.
    const std::int64_t block = c / C;
    f[0] = n, f[1] = c % C, f[2] = h * b + block / b, f[3] = w * b + block % b;
    return true;
  })};
}

// Inverse of space_to_depth, with the same channel order.
std::vector<Tensor> depthToSpaceOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  const std::int64_t b = factorArg(ctx, "block_size");
  if (x.shape()[1] % (b * b) != 0) ctx.fail("channels are not a multiple of block_size²");
  const std::int64_t C = x.shape()[1] / (b * b);
  const Shape shape = {x.shape()[0], C, x.shape()[2] * b, x.shape()[3] * b};
  return {rearrange(ctx, x, shape, [&](auto n, auto c, auto h, auto w, std::int64_t* f) {
    // With b = 2 and C = 3, an odd row, even column and c = 1 read channel (1 * 2 + 0) * 3 + 1 =
    // 7.
    f[0] = n, f[1] = (h % b * b + w % b) * C + c, f[2] = h / b, f[3] = w / b;
    return true;
  })};
}

// block_shape [bh, bw] and paddings (space_to_batch) or crops (batch_to_space) [[top, bottom], [left, right]].
void blockArgs(const OpContext& ctx, const char* padName, std::int64_t block[2], std::int64_t pads[4]) {
  const auto shape = ctx.intsArg("block_shape");
  // The pairs are read as one flat list: entries 0 and 1 are top and bottom, 2 and 3 left and
  // right. Only 0 and 2 shift coordinates in the callers; 1 and 3 affect just the output size.
  const auto p = ctx.intsArg(padName);
  if (shape.size() != 2 || p.size() != 4) ctx.fail("block_shape needs 2 entries and " + std::string(padName) + " 4");
  for (int i = 0; i < 2; ++i) {
    block[i] = shape[static_cast<std::size_t>(i)];
    // Callers divide by these entries and by their product, so zero must be refused here.
    if (block[i] <= 0 || block[i] > 65536) ctx.fail("block_shape must be positive");
  }
  for (int i = 0; i < 4; ++i) {
    pads[i] = p[static_cast<std::size_t>(i)];
    if (pads[i] < 0 || pads[i] > kMaxElements) ctx.fail(std::string(padName) + " must not be negative");
  }
}

std::vector<Tensor> spaceToBatchOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  std::int64_t b[2], p[4];
  blockArgs(ctx, "paddings", b, p);
  // H and W are the padded sizes, not those of x.
  const std::int64_t N = x.shape()[0], H = x.shape()[2] + p[0] + p[1], W = x.shape()[3] + p[2] + p[3];
  if (H % b[0] != 0 || W % b[1] != 0) ctx.fail("the padded height and width must be multiples of block_shape");
  const Shape shape = {N * b[0] * b[1], x.shape()[1], H / b[0], W / b[1]};
  return {rearrange(ctx, x, shape, [&](auto n, auto c, auto h, auto w, std::int64_t* f) {
    // The output batch is grouped by block offset, with the N original items inside each group.
    // For N = 1 and blocks of 2 × 2, n = 3 gives i = 1 and j = 1, so h = 1 reads row 3 if there is
    // no padding.
    const std::int64_t block = n / N, i = block / b[1], j = block % b[1];
    f[0] = n % N, f[1] = c, f[2] = h * b[0] + i - p[0], f[3] = w * b[1] + j - p[2];
    // Places that fall into the padding return false and become zero. With a top padding of 1, h =
    // 0 and i = 0 lead to row -1.
    return f[2] >= 0 && f[2] < x.shape()[2] && f[3] >= 0 && f[3] < x.shape()[3];
  })};
}

std::vector<Tensor> batchToSpaceOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkRank4(ctx, x);
  std::int64_t b[2], c[4];
  blockArgs(ctx, "crops", b, c);
  if (x.shape()[0] % (b[0] * b[1]) != 0) ctx.fail("the batch is not a multiple of the blocks");
  const std::int64_t N = x.shape()[0] / (b[0] * b[1]);
  const std::int64_t H = x.shape()[2] * b[0] - c[0] - c[1], W = x.shape()[3] * b[1] - c[2] - c[3];
  // Crops that remove exactly everything are accepted and give an empty result.
  if (H < 0 || W < 0) ctx.fail("the crops are larger than the result");
  const Shape shape = {N, x.shape()[1], H, W};
  return {rearrange(ctx, x, shape, [&](auto n, auto ch, auto h, auto w, std::int64_t* f) {
    // The crop is added back first, because block offsets are counted in the uncropped image. With
    // blocks of 2 × 2, N = 1 and a top crop of 1, output place (0, 0) has hh = 1 and reads batch 1
    // * 2 + 0 = 2, row 0.
    const std::int64_t hh = h + c[0], ww = w + c[2];
    f[0] = (hh % b[0] * b[1] + ww % b[1]) * N + n, f[1] = ch, f[2] = hh / b[0], f[3] = ww / b[1];
    return true;
  })};
}

// Replaces the chosen axis by two, the window number and the place within the window; overlapping
// windows repeat their shared values.
std::vector<Tensor> slidingWindowsOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("x needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", 0), x.rank());
  const std::int64_t size = ctx.intArg("size", 1), stride = ctx.intArg("stride", 1);
  const std::int64_t length = x.shape()[axis];
  // As size is at least 1, the last test also refuses an empty axis.
  if (size <= 0 || stride <= 0 || size > length)
    ctx.fail("windows of " + std::to_string(size) + " every " + std::to_string(stride) + " do not fit " +
             std::to_string(length));
  // Only full windows count. Length 8, size 3 and stride 2 give 5 / 2 + 1 = 3 windows starting at
  // 0, 2 and 4, and the last element is in none of them.
  const std::int64_t windows = (length - size) / stride + 1;
  Shape shape(x.shape().begin(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis));
  shape.push_back(windows);
  shape.push_back(size);
  shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape().end());
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= x.shape()[i];
  for (std::size_t i = axis + 1; i < x.rank(); ++i) inner *= x.shape()[i];
  elementCount(ctx, shape);
  std::vector<float> sx;
  const auto in = floatsOf(x, sx);
  std::vector<float> out(static_cast<std::size_t>(elementCount(shape)));
  auto o = out.begin();
  for (std::int64_t a = 0; a < outer; ++a)
    for (std::int64_t w = 0; w < windows; ++w) {
      // One window is a contiguous run of size * inner values. For shape [2, 7, 4], axis 1, size 3
      // and stride 2, a = 1 and w = 2 start at (7 + 4) * 4 = 44 and copy 12 values.
      const auto from = in.begin() + (a * length + w * stride) * inner;
      o = std::copy(from, from + size * inner, o);
    }
  return {Tensor(x.type(), shape, std::move(out))};
}

// Reuses resample with taps that each name a single input row or column. For a height of 10 and
// crop_height [1, 2], the 7 rows kept are 1 to 7.
std::vector<Tensor> cropOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  checkSpatial(ctx, x);
  const auto ch = ctx.intsArg("crop_height", {0, 0}), cw = ctx.intsArg("crop_width", {0, 0});
  if (ch.size() != 2 || cw.size() != 2) ctx.fail("crop_height and crop_width need two entries");
  const std::int64_t H = x.shape()[x.rank() - 2], W = x.shape().back();
  // Cropping away the full height or width is allowed and leaves an empty dimension.
  if (ch[0] < 0 || ch[1] < 0 || cw[0] < 0 || cw[1] < 0 || ch[0] + ch[1] > H || cw[0] + cw[1] > W)
    ctx.fail("the crop is larger than " + shapeString({H, W}));
  const std::int64_t outH = H - ch[0] - ch[1], outW = W - cw[0] - cw[1];
  std::vector<Tap> rows, cols;
  for (std::int64_t i = 0; i < outH; ++i) rows.push_back({i + ch[0], i + ch[0], 0.0f});
  for (std::int64_t j = 0; j < outW; ++j) cols.push_back({j + cw[0], j + cw[0], 0.0f});
  return {resample(ctx, x, outH, outW, rows, cols)};
}

// For shape [2, 3, 4], axis 1 gives [2, 12], axis 0 gives [1, 24] and axis -1 gives [6, 4].
std::vector<Tensor> flatten2dOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const auto rank = static_cast<std::int64_t>(x.rank());
  std::int64_t axis = ctx.intArg("axis", 1);
  // axis may equal the rank, one more than a normal axis allows; all dimensions then go to the
  // first side, as in [24, 1].
  if (axis < -rank || axis > rank)
    ctx.fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  if (axis < 0) axis += rank;
  std::int64_t outer = 1;
  for (std::int64_t i = 0; i < axis; ++i) outer *= x.shape()[static_cast<std::size_t>(i)];
  const std::int64_t inner = outer == 0 ? 0 : x.count() / std::max<std::int64_t>(outer, 1);
  // With outer at 0 the element count is 0 as well and says nothing about the second size, so that
  // is multiplied out directly: [0, 3, 4] with axis 1 becomes [0, 12].
  if (outer == 0) {
    std::int64_t rest = 1;
    for (std::int64_t i = axis; i < rank; ++i) rest *= x.shape()[static_cast<std::size_t>(i)];
    return {x.reshaped({0, rest})};
  }
  return {x.reshaped({outer, inner})};
}

// Joins a range of dimensions from each reference, in list order. References [2, 3] and [4, 5]
// with begins 0, 1, ends 1, 2 and zero masks give [2, 5].
std::vector<Tensor> reshapeLikeOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const auto refs = ctx.list("ref_tensors");
  const auto begins = ctx.intsArg("begins"), ends = ctx.intsArg("ends"), masks = ctx.intsArg("end_masks");
  if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
    ctx.fail("begins, ends and end_masks need one entry per reference tensor");
  Shape shape;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto rank = static_cast<std::int64_t>(refs[i]->rank());
    std::int64_t b = begins[i] < 0 ? begins[i] + rank : begins[i];
    // A nonzero mask ignores the given end and runs to the last dimension. Otherwise a negative
    // end counts from the back, so -1 excludes the last dimension.
    std::int64_t e = masks[i] != 0 ? rank : (ends[i] < 0 ? ends[i] + rank : ends[i]);
    // Equal bounds pass and add no dimension.
    if (b < 0 || e > rank || b > e)
      ctx.fail("dimensions [" + std::to_string(begins[i]) + ", " + std::to_string(ends[i]) + ") outside reference " +
               std::to_string(i));
    shape.insert(shape.end(), refs[i]->shape().begin() + b, refs[i]->shape().begin() + e);
  }
  // Reshaping only relabels the dimensions, so the number of elements has to match.
  if (elementCount(ctx, shape) != x.count())
    ctx.fail("cannot reshape " + shapeString(x.shape()) + " to " + shapeString(shape));
  return {x.reshaped(shape)};
}

// The reference supplies only the shape. The element type comes from value, or is fp32 with zeros
// when value is absent.
std::vector<Tensor> fillLikeOp(const OpContext& ctx) {
  const Tensor& ref = ctx.tensor("ref_tensor");
  const Tensor* value = ctx.optional("value");
  const float v = value ? static_cast<float>(value->scalarValue()) : 0.0f;
  const ScalarType type = value ? value->type() : ScalarType::fp32;
  return {Tensor(type, ref.shape(), std::vector<float>(static_cast<std::size_t>(ref.count()), v))};
}

}  // namespace

// The lists leave out some arguments for which the ops have a fallback, such as the stride of 1 in
// sliding_windows and the zero crops in crop.
void registerResamplingOps(KernelRegistry& r) {
  r["upsample_nearest_neighbor"] = {&upsampleNearestOp, {"x"}};
  r["upsample_bilinear"] = {&upsampleBilinearOp, {"x"}};
  r["resize_nearest_neighbor"] = {&resizeNearestOp, {"x", "target_size_height", "target_size_width"}};
  r["resize_bilinear"] = {&resizeBilinearOp, {"x"}};
  r["pixel_shuffle"] = {&pixelShuffleOp, {"x", "upscale_factor"}};
  r["pixel_unshuffle"] = {&pixelUnshuffleOp, {"x", "downscale_factor"}};
  r["space_to_depth"] = {&spaceToDepthOp, {"x", "block_size"}};
  r["depth_to_space"] = {&depthToSpaceOp, {"x", "block_size"}};
  r["space_to_batch"] = {&spaceToBatchOp, {"x", "block_shape", "paddings"}};
  r["batch_to_space"] = {&batchToSpaceOp, {"x", "block_shape", "crops"}};
  r["sliding_windows"] = {&slidingWindowsOp, {"x", "axis", "size"}};
  r["crop"] = {&cropOp, {"x"}};
  r["flatten2d"] = {&flatten2dOp, {"x"}};
  r["reshape_like"] = {&reshapeLikeOp, {"x", "ref_tensors", "begins", "ends", "end_masks"}};
  r["fill_like"] = {&fillLikeOp, {"ref_tensor"}};
}

}  // namespace mlrt::detail
