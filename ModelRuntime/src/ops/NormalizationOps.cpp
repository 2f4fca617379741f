// Softmax, log-softmax and the normalisations.
#include <algorithm>
#include <cmath>
#include <set>

#include "../Kernel.hpp"
#include "../PackedGemm.hpp"
#include "../Parallel.hpp"
#include "VectorKernels.hpp"
#include "VectorMath.hpp"

namespace mlrt::detail {
namespace {

// Rescales float tensors by statistics taken from the data itself or, for batch_norm, passed in as
// inputs. Each kernel reads its arguments, gets the input as floats, fills a new result of the
// input's shape and returns it; apart from l2_norm, the work is split into ranges that write
// separate parts of the output. AxisView folds a shape into three numbers around one axis, so that
// softmax and two of the per-channel kernels can treat any rank as nested blocks. The scratch
// vector given to floatsOf has to outlive the pointer or span taken from it, which is why it is
// declared beside it.
struct AxisView {
  std::int64_t outer = 1, length = 1, inner = 1;
};

// For shape [2, 3, 4] and axis 1 this gives outer 2, length 3 and inner 4, and element (o, k, i)
// lies at (o * length + k) * inner + i. A product over no dimensions stays 1, so the last axis has
// inner 1, which softmaxImpl tests for.
AxisView viewAround(const Shape& shape, std::size_t axis) {
  AxisView v;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i < axis)
      v.outer *= shape[i];
    else if (i == axis)
      v.length = shape[i];
    else
      v.inner *= shape[i];
  }
  return v;
}

// Softmax over contiguous rows of `length`: out = e^(x - max) / sum.
void softmaxRows(const float* x, float* out, std::int64_t rows, std::int64_t length, bool logarithm) {
  parallelFor(rows, length * (kExpWork + 4), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) softmaxRow(x + r * length, out + r * length, length, logarithm);
  });
}

// Softmax along an axis with `inner` values between its steps: each block
// of inner values is done side by side, one step of the axis at a time.
void softmaxStrided(const float* x, float* out, const AxisView& v, bool logarithm) {
  // The ranges run over outer blocks, so each call of the lambda has its own maximum and sum and
  // needs no locking. With outer 1 there is a single block and nothing to divide.
  parallelFor(v.outer, v.length * v.inner * (kExpWork + 4), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> maximum(static_cast<std::size_t>(v.inner));
    std::vector<double> sum(static_cast<std::size_t>(v.inner));
    for (std::int64_t o = begin; o < end; ++o) {
      const float* p = x + o * v.length * v.inner;
      float* q = out + o * v.length * v.inner;
      // The two buffers serve each block of the range in turn, so both must be reset here or the
      // last block's maximum and sum would leak into this one.
      std::fill(maximum.begin(), maximum.end(), -INFINITY);
      std::fill(sum.begin(), sum.end(), 0.0);
      // The maxima need a full pass of their own before the first exponential. With them
      // subtracted no exponent is above 0, so finite inputs can't overflow, and the largest term
      // of about 1 keeps the sum away from zero.
      for (std::int64_t k = 0; k < v.length; ++k)
        for (std::int64_t i = 0; i < v.inner; ++i) maximum[i] = std::max(maximum[i], p[k * v.inner + i]);
      for (std::int64_t k = 0; k < v.length; ++k)
        for (std::int64_t i = 0; i < v.inner; ++i) {
          const float e = vexp(p[k * v.inner + i] - maximum[i]);
          q[k * v.inner + i] = e;
          // The sum is kept in double so that many small terms on a long axis are not lost to
          // float rounding.
          sum[i] += e;
        }
      if (logarithm) {
        // From here maximum holds max + log(sum), as log(e^(x - max) / sum) = x - max - log(sum).
        // Two equal values 0 give a sum of 2 and so 0 - 0.693 each.
        for (std::int64_t i = 0; i < v.inner; ++i) maximum[i] += static_cast<float>(std::log(sum[i]));
        // The result is taken from the input again rather than from the logarithm of q: a value
        // 200 below the maximum has an exponential of 0 in float, yet still gets a finite result
        // near -200. It also means that out must not overlap x.
        for (std::int64_t k = 0; k < v.length; ++k)
          for (std::int64_t i = 0; i < v.inner; ++i) q[k * v.inner + i] = p[k * v.inner + i] - maximum[i];
      } else {
        // Here maximum is reused for the reciprocal of the sum, so the pass below multiplies each
        // step instead of dividing it.
        for (std::int64_t i = 0; i < v.inner; ++i) maximum[i] = static_cast<float>(1.0 / sum[i]);
        for (std::int64_t k = 0; k < v.length; ++k)
          for (std::int64_t i = 0; i < v.inner; ++i) q[k * v.inner + i] *= maximum[i];
      }
    }
  });
}

std::vector<Tensor> softmaxImpl(const OpContext& ctx, bool logarithm) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("softmax needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", -1), x.rank());
  const AxisView v = viewAround(x.shape(), axis);
  std::vector<float> scratch;
  const float* in = floatsOf(x, scratch).data();
  FloatResult out(floatResultType(x), x.shape());
  // An empty tensor goes back as an empty result without entering either path.
  if (x.count() > 0) {
    // With inner 1 the values along the axis are adjacent and whole rows can go to the row kernel;
    // otherwise neighbours on the axis are inner values apart.
    if (v.inner == 1)
      softmaxRows(in, out.data(), v.outer, v.length, logarithm);
    else
      softmaxStrided(in, out.data(), v, logarithm);
  }
  return {out.take()};
}

std::vector<Tensor> softmaxOp(const OpContext& ctx) { return softmaxImpl(ctx, false); }
std::vector<Tensor> logSoftmaxOp(const OpContext& ctx) { return softmaxImpl(ctx, true); }

// Normalises over the trailing axes given; gamma and beta have the shape of those axes.
std::vector<Tensor> layerNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const auto rank = x.rank();
  std::vector<std::int64_t> axesArg = ctx.intsArg("axes", {-1});
  // The set drops duplicates after normalisation: for rank 3, axes {-1, 2} are one axis. The count
  // has to be of distinct axes for first to be right.
  std::set<std::size_t> axes;
  for (auto a : axesArg) axes.insert(normalizeAxis(ctx, a, rank));
  if (axes.empty()) ctx.fail("layer_norm needs at least one axis");
  // The axes must be the trailing ones so that each group is contiguous.
  std::size_t first = rank - axes.size();
  // Distinct axes, as many as there are dimensions from first on, must fill those dimensions if
  // none lies below first. For rank 4, {2, 3} passes with first = 2, while {1, 3} fails on axis 1.
  for (auto a : axes)
    if (a < first) ctx.fail("layer_norm supports only trailing axes");
  std::int64_t group = 1;
  for (std::size_t i = first; i < rank; ++i) group *= x.shape()[i];
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  if (gamma && gamma->count() != group)
    ctx.fail("gamma has " + std::to_string(gamma->count()) + " values for groups of " + std::to_string(group));
  if (beta && beta->count() != group)
    ctx.fail("beta has " + std::to_string(beta->count()) + " values for groups of " + std::to_string(group));
  std::vector<float> sx, sg, sb;
  const float* g = gamma ? floatsOf(*gamma, sg).data() : nullptr;
  const float* b = beta ? floatsOf(*beta, sb).data() : nullptr;
  const float* in = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  // A group of 0 values means that x is empty too; the test avoids dividing by zero and leaves no
  // groups to run.
  const std::int64_t groups = group == 0 ? 0 : x.count() / group;
  // Rows that only products read go out in the tiles of rows their kernel
  // reads (see Fusion.cpp): a tile's rows at a time, normalised in a block
  // of the thread's own and interleaved into place.
  const std::int64_t rows = rank >= 2 ? x.shape()[rank - 2] : 1;
  // With one axis a group is one row of the last dimension, so the last two dimensions form
  // matrices of rows x group. The test rows > 0 comes before groups / rows is computed below.
  if (ctx.boolArg("mlrt.tiled_out", false) && axes.size() == 1 && rows > 0 && handsOverInTiles(rows, group)) {
    // The division rounds up, so a matrix may end in a partial tile: 10 rows at a height of 4 make
    // 3 tiles, the last with 2 rows. Tiles don't span two matrices.
    const std::int64_t height = tiledRowsHeight(), tilesPerMatrix = (rows + height - 1) / height;
    parallelFor(groups / rows * tilesPerMatrix, 10 * height * group, [&](std::int64_t begin, std::int64_t end) {
      thread_local std::vector<float> block;
      // The block keeps its storage between jobs on the same thread, but height * group can differ
      // from one call to the next, so it is sized again each time.
      block.resize(static_cast<std::size_t>(height * group));
      for (std::int64_t t = begin; t < end; ++t) {
        // With 10 rows, a height of 4 and 3 tiles per matrix, tile 5 is tile 2 of matrix 1: it
        // starts at row 1 * 10 + 2 * 4 = 18 and has min(4, 10 - 8) = 2 rows.
        const std::int64_t first = t / tilesPerMatrix * rows + t % tilesPerMatrix * height;
        const std::int64_t count = std::min(height, rows - t % tilesPerMatrix * height);
        for (std::int64_t r = 0; r < count; ++r)
          layerNormRow(in + (first + r) * group, block.data() + r * group, group, eps, g, b);
        // The tile is written from the offset its first row would have in the plain layout, so
        // tiles can be filled in any order.
        toTiledRows(block.data(), count, group, group, out + first * group);
      }
    });
    return {result.take()};
  }
  parallelFor(groups, 10 * group, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) layerNormRow(in + k * group, out + k * group, group, eps, g, b);
  });
  return {result.take()};
}

// x is [N, C, ...]; per-channel statistics.
std::vector<Tensor> batchNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 2) ctx.fail("batch_norm needs an input of rank 2 or more");
  const std::int64_t channels = x.shape()[1];
  const auto mean = ctx.tensor("mean").asFloats();
  const auto variance = ctx.tensor("variance").asFloats();
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  const auto g = gamma ? gamma->asFloats() : std::vector<float>();
  const auto b = beta ? beta->asFloats() : std::vector<float>();
  // Compares a per-channel vector with the channel count, since the loop below indexes it by
  // channel without a bound check. An absent gamma or beta is an empty vector, so those two are
  // checked only when given.
  auto check = [&](std::size_t n, const char* what) {
    if (static_cast<std::int64_t>(n) != channels)
      ctx.fail(std::string(what) + " has " + std::to_string(n) + " values for " + std::to_string(channels) +
               " channels");
  };
  check(mean.size(), "mean");
  check(variance.size(), "variance");
  if (gamma) check(g.size(), "gamma");
  if (beta) check(b.size(), "beta");
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const AxisView v = viewAround(x.shape(), 1);
  std::vector<float> sx;
  const float* in = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  // One row is one channel of one sample, inner values long. With 3 channels, row 7 is channel 7 %
  // 3 = 1 of sample 2; with no channels the range is empty and the remainder is never taken.
  parallelFor(v.outer * channels, v.inner, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      const auto ci = static_cast<std::size_t>(row % channels);
      // Folds (x - mean) / sqrt(variance + eps) * gamma + beta into x * scale + shift, so the root
      // and the division are done once per row. With mean 2, variance 4 and no gamma or beta,
      // scale is about 0.5 and shift about -1, and x = 6 gives 2.
      const float scale = (gamma ? g[ci] : 1.0f) / std::sqrt(variance[ci] + eps);
      const float shift = (beta ? b[ci] : 0.0f) - mean[ci] * scale;
      const float* __restrict p = in + row * v.inner;
      float* __restrict o = out + row * v.inner;
      for (std::int64_t i = 0; i < v.inner; ++i) o[i] = p[i] * scale + shift;
    }
  });
  return {result.take()};
}

// x is [N, C, ...]; statistics per sample and channel over the rest.
std::vector<Tensor> instanceNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  // With rank 2 each channel would hold a single value, equal to its own mean, and the input would
  // cancel out of the result.
  if (x.rank() < 3) ctx.fail("instance_norm needs an input of rank 3 or more");
  const std::int64_t channels = x.shape()[1];
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  const auto g = gamma ? gamma->asFloats() : std::vector<float>();
  const auto b = beta ? beta->asFloats() : std::vector<float>();
  if ((gamma && static_cast<std::int64_t>(g.size()) != channels) ||
      (beta && static_cast<std::int64_t>(b.size()) != channels))
    ctx.fail("gamma and beta need one value per channel");
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const AxisView v = viewAround(x.shape(), 1);
  std::vector<float> sx;
  const float* in = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  parallelFor(v.outer * channels, 10 * v.inner, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      const auto ci = static_cast<std::size_t>(row % channels);
      const float* __restrict p = in + row * v.inner;
      float* __restrict o = out + row * v.inner;
      // The mean must be complete before the second pass sums the squared deviations from it. The
      // variance divides by the count, not the count less one: values 1 and 3 have mean 2 and
      // variance 1, and become about -1 and 1.
      double mean = 0, var = 0;
      for (std::int64_t i = 0; i < v.inner; ++i) mean += p[i];
      mean /= static_cast<double>(v.inner);
      for (std::int64_t i = 0; i < v.inner; ++i) var += (p[i] - mean) * (p[i] - mean);
      var /= static_cast<double>(v.inner);
      // A constant channel has variance 0; a positive eps keeps the divisor above zero, and the
      // output is then beta, or 0 without it.
      const double scale = (gamma ? g[ci] : 1.0) / std::sqrt(var + eps);
      const float shift = beta ? b[ci] : 0.0f;
      for (std::int64_t i = 0; i < v.inner; ++i) o[i] = static_cast<float>((p[i] - mean) * scale + shift);
    }
  });
  return {result.take()};
}

// x / sqrt(sum of x² over the axes + epsilon); by default over the last
// three dimensions (all but the first when there are fewer; a vector whole).
std::vector<Tensor> l2NormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const std::size_t rank = x.rank();
  // Flags per dimension make a repeated axis harmless.
  std::vector<bool> reduced(rank, false);
  if (ctx.has("axes")) {
    for (auto a : ctx.intsArg("axes")) reduced[normalizeAxis(ctx, a, rank)] = true;
  } else {
    // Rank 4 starts at dimension 1, rank 5 at 2, ranks 2 and 3 at 1, and rank 1 at 0.
    const std::size_t first = rank > 3 ? rank - 3 : (rank > 1 ? 1 : 0);
    for (std::size_t i = first; i < rank; ++i) reduced[i] = true;
  }
  const float epsilon = ctx.floatArg("epsilon", 1e-6f);
  // Sums per kept index, then a second pass divides.
  Shape kept(rank), keptStrides(rank, 1);
  for (std::size_t i = 0; i < rank; ++i) kept[i] = reduced[i] ? 1 : x.shape()[i];
  // Reduced dimensions count as 1 here. For shape [2, 3, 4] with axis 1 reduced, kept is [2, 1, 4]
  // and the strides are [4, 4, 1], so element (1, 2, 3) adds to sum 1 * 4 + 3 = 7.
  for (std::size_t i = rank; i-- > 1;) keptStrides[i - 1] = keptStrides[i] * kept[i];
  std::vector<double> sums(static_cast<std::size_t>(elementCount(kept)), 0.0);
  std::vector<float> sx;
  const auto in = floatsOf(x, sx);
  // Remembers each element's sum, so the second pass needn't work out the index again.
  std::vector<std::int64_t> target(in.size());
  std::vector<std::int64_t> index(rank, 0);
  for (std::size_t k = 0; k < in.size(); ++k) {
    std::int64_t t = 0;
    for (std::size_t d = 0; d < rank; ++d)
      if (!reduced[d]) t += index[d] * keptStrides[d];
    target[k] = t;
    sums[static_cast<std::size_t>(t)] += static_cast<double>(in[k]) * in[k];
    // Steps the index like an odometer, last dimension fastest: a dimension that reaches its size
    // returns to 0 and carries into the one before. It must follow the storage order of in, as k
    // and index advance together.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < x.shape()[d]) break;
      index[d] = 0;
    }
  }
  FloatResult result(floatResultType(x), x.shape());
  // Division waits until the sums are complete. A positive epsilon turns an all-zero group into
  // zeros instead of 0 / 0.
  for (std::size_t k = 0; k < in.size(); ++k)
    result.data()[k] = static_cast<float>(in[k] / std::sqrt(sums[static_cast<std::size_t>(target[k])] + epsilon));
  return {result.take()};
}

// x / (k + alpha / size * sum of x² over neighbouring channels)^beta, the
// window reaching size / 2 channels back and (size - 1) / 2 ahead.
std::vector<Tensor> localResponseNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 3)
    ctx.fail("x must be [N, C, ...] with at least one spatial dimension, not " + shapeString(x.shape()));
  const std::int64_t size = ctx.intArg("size", 1);
  if (size <= 0) ctx.fail("size must be positive");
  const float alpha = ctx.floatArg("alpha", 1e-4f), beta = ctx.floatArg("beta", 0.75f), k = ctx.floatArg("k", 1.0f);
  const std::int64_t batch = x.shape()[0], channels = x.shape()[1];
  // The lower limit of 1 avoids a division by zero when there are no samples or channels; inner is
  // then 0.
  const std::int64_t inner = x.count() / std::max<std::int64_t>(batch * channels, 1);
  std::vector<float> sx;
  const auto in = floatsOf(x, sx);
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  parallelFor(batch * channels, 4 * inner * std::min(size, channels), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t n = r / channels, c = r % channels;
      // Clips the window to the sample's own channels, so it never reads a neighbouring sample.
      // With size 4 and 3 channels, channel 0 sums channels 0 to 1 and channel 2 sums 0 to 2.
      const std::int64_t from = std::max<std::int64_t>(0, c - size / 2);
      const std::int64_t to = std::min<std::int64_t>(channels - 1, c + (size - 1) / 2);
      for (std::int64_t i = 0; i < inner; ++i) {
        double sum = 0;
        for (std::int64_t j = from; j <= to; ++j) {
          const double v = in[static_cast<std::size_t>((n * channels + j) * inner + i)];
          sum += v * v;
        }
        // The divisor is the full size even where the window was clipped at the first or last
        // channel.
        const double scale = std::pow(k + alpha / static_cast<double>(size) * sum, beta);
        out[r * inner + i] = static_cast<float>(in[static_cast<std::size_t>(r * inner + i)] / scale);
      }
    }
  });
  return {result.take()};
}

}  // namespace

// Softmax and log_softmax share one implementation behind two entries. The inputs that kernels
// look up with optional(), such as gamma and beta, are not in the name lists.
void registerNormalizationOps(KernelRegistry& r) {
  r["l2_norm"] = {&l2NormOp, {"x"}};
  r["local_response_norm"] = {&localResponseNormOp, {"x", "size"}};
  r["softmax"] = {&softmaxOp, {"x"}};
  r["log_softmax"] = {&logSoftmaxOp, {"x"}};
  r["layer_norm"] = {&layerNormOp, {"x"}};
  r["batch_norm"] = {&batchNormOp, {"x", "mean", "variance"}};
  r["instance_norm"] = {&instanceNormOp, {"x"}};
}

}  // namespace mlrt::detail
