// Pooling over [N, C, D...] with one to three spatial dimensions: max_pool,
// avg_pool (padding counted in the average unless
// exclude_padding_from_average) and l2_pool; pad_type valid, same,
// same_lower or custom (pad), and ceil_mode, whose last window must start
// inside the input or its leading padding.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../Kernel.hpp"
#include "../Parallel.hpp"
#include "../Sizes.hpp"

namespace mlrt::detail {
namespace {

// Slides a window over each channel of each sample and reduces the values under it to their
// maximum, average or root of summed squares. windowOf first checks the arguments and works out
// the padding and output size per spatial dimension; poolOp then widens these to three dimensions,
// so one loop nest serves the ranks allowed. Padding is never stored: windows are clipped to the
// input, and padding matters only for positions and for the average's divisor. Planes are
// independent and are divided among parallel ranges.
enum class Pool { max, average, l2 };

// Each vector has one entry per spatial dimension, in the order of x's shape. The pads are never
// negative.
struct Window {
  std::vector<std::int64_t> in, out, kernel, stride, padBegin, padEnd;
};

Window windowOf(const OpContext& ctx, const Tensor& x) {
  if (x.rank() < 3 || x.rank() > 5)
    ctx.fail("x must be [N, C, D...] with 1 to 3 spatial dimensions, not " + shapeString(x.shape()));
  const std::size_t n = x.rank() - 2;
  Window w;
  w.in.assign(x.shape().begin() + 2, x.shape().end());
  w.kernel = ctx.intsArg("kernel_sizes");
  w.stride = ctx.intsArg("strides", std::vector<std::int64_t>(n, 1));
  if (w.kernel.size() != n || w.stride.size() != n)
    ctx.fail("kernel_sizes and strides need one entry per spatial dimension");
  for (std::size_t i = 0; i < n; ++i)
    if (w.kernel[i] <= 0 || w.stride[i] <= 0 || w.kernel[i] > kMaxElements || w.stride[i] > kMaxElements)
      ctx.fail("kernel_sizes and strides must be positive");
  w.padBegin.assign(n, 0);
  w.padEnd.assign(n, 0);
  const std::string padType = ctx.stringArg("pad_type", "valid");
  const bool ceil = ctx.boolArg("ceil_mode", false);
  w.out.resize(n);
  // These modes derive the padding from the sizes and return early, so pad and ceil_mode have no
  // effect on them.
  if (padType == "same" || padType == "same_lower") {
    for (std::size_t i = 0; i < n; ++i) {
      // Input 5 with stride 2 and kernel 2 gives 3 outputs and a total padding of 2 * 2 + 2 - 5 =
      // 1. The odd one goes to the end for same and to the beginning for same_lower. Where the
      // stride outruns the kernel the total could be negative, hence the limit of 0.
      w.out[i] = (w.in[i] + w.stride[i] - 1) / w.stride[i];
      const std::int64_t total = std::max<std::int64_t>(0, (w.out[i] - 1) * w.stride[i] + w.kernel[i] - w.in[i]);
      w.padBegin[i] = padType == "same" ? total / 2 : total - total / 2;
      w.padEnd[i] = total - w.padBegin[i];
    }
    return w;
  }
  if (padType == "custom") {
    const auto pads = ctx.intsArg("pad", std::vector<std::int64_t>(2 * n, 0));
    if (pads.size() != 2 * n) ctx.fail("pad needs two entries per spatial dimension");
    for (std::size_t i = 0; i < n; ++i) {
      // Pads come in pairs per dimension, beginning then end, not all beginnings first.
      w.padBegin[i] = pads[2 * i];
      w.padEnd[i] = pads[2 * i + 1];
      if (w.padBegin[i] < 0 || w.padEnd[i] < 0 || w.padBegin[i] > kMaxElements || w.padEnd[i] > kMaxElements)
        ctx.fail("pad values must not be negative");
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A negative span means that not even one window fits; it must be caught before the divisions
    // below, which round toward zero.
    const std::int64_t span = w.in[i] + w.padBegin[i] + w.padEnd[i] - w.kernel[i];
    if (span < 0) ctx.fail("the kernel is larger than the padded input");
    // Input 6, kernel 3 and stride 2 have span 3: 2 windows normally, 3 with ceil. For input 5,
    // kernel 1 and stride 3, ceil first gives 3, but the third window would start at 6, past the
    // input, and is dropped.
    w.out[i] = (ceil ? (span + w.stride[i] - 1) / w.stride[i] : span / w.stride[i]) + 1;
    // The last window starts inside the input or its leading padding.
    if (ceil && (w.out[i] - 1) * w.stride[i] >= w.in[i] + w.padBegin[i]) --w.out[i];
  }
  return w;
}

template <Pool kind>
std::vector<Tensor> poolOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Window w = windowOf(ctx, x);
  const bool exclude = ctx.boolArg("exclude_padding_from_average", false);
  const std::size_t n = w.in.size();
  Shape shape = {x.shape()[0], x.shape()[1]};
  shape.insert(shape.end(), w.out.begin(), w.out.end());
  // Dimensions as (D, H, W), the missing ones 1.
  std::int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, pb[3] = {0, 0, 0},
               pe[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    // Aligns the given dimensions to the right: one dimension becomes W, two become H and W. The
    // missing ones keep size, kernel and stride 1 with no padding, so their loops run once.
    const std::size_t d = 3 - n + i;
    in[d] = w.in[i];
    out[d] = w.out[i];
    k[d] = w.kernel[i];
    s[d] = w.stride[i];
    pb[d] = w.padBegin[i];
    pe[d] = w.padEnd[i];
  }
  const std::int64_t inPlane = in[0] * in[1] * in[2], outPlane = out[0] * out[1] * out[2];
  std::vector<float> sx;
  const float* px = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), shape);
  float* py = result.data();
  const std::int64_t planes = x.shape()[0] * x.shape()[1];
  parallelFor(planes, outPlane * k[0] * k[1] * k[2], [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      const float* plane = px + p * inPlane;
      float* o = py + p * outPlane;
      for (std::int64_t od = 0; od < out[0]; ++od)
        for (std::int64_t oh = 0; oh < out[1]; ++oh)
          for (std::int64_t ow = 0; ow < out[2]; ++ow) {
            std::int64_t lo[3], hi[3], counted = 1, valid = 1;
            const std::int64_t at[3] = {od, oh, ow};
            for (int d = 0; d < 3; ++d) {
              const std::int64_t start = at[d] * s[d] - pb[d];
              // Cuts off what ceil_mode lets a window reach beyond the trailing padding, so that
              // part isn't counted in the average. With input 6, no padding and kernel 3, a window
              // starting at 4 counts 2 cells.
              const std::int64_t stop = std::min(start + k[d], in[d] + pe[d]);
              counted *= stop - start;
              lo[d] = std::max<std::int64_t>(start, 0);
              hi[d] = std::min(stop, in[d]);
              // Cells inside the input; 0 when the window lies wholly in the padding, where hi may
              // be below lo.
              valid *= std::max<std::int64_t>(0, hi[d] - lo[d]);
            }
            double acc = kind == Pool::max ? -std::numeric_limits<double>::infinity() : 0.0;
            for (std::int64_t a = lo[0]; a < hi[0]; ++a)
              for (std::int64_t b = lo[1]; b < hi[1]; ++b)
                for (std::int64_t c = lo[2]; c < hi[2]; ++c) {
                  const double v = plane[(a * in[1] + b) * in[2] + c];
                  // A NaN is taken as soon as it is met and then stays, because no later v > acc
                  // holds against it.
                  if constexpr (kind == Pool::max)
                    acc = std::isnan(v) || v > acc ? v : acc;
                  else if constexpr (kind == Pool::average)
                    acc += v;
                  else
                    acc += v * v;
                }
            // With exclude, a window wholly in the padding has no valid cells; dividing by at
            // least 1 makes it 0 instead of NaN.
            if constexpr (kind == Pool::average)
              acc /= static_cast<double>(exclude ? std::max<std::int64_t>(valid, 1) : counted);
            // The squares are summed, not averaged: values 3 and 4 give 5.
            if constexpr (kind == Pool::l2) acc = std::sqrt(acc);
            o[(od * out[1] + oh) * out[2] + ow] = static_cast<float>(acc);
          }
    }
  });
  return {result.take()};
}

}  // namespace

void registerPoolingOps(KernelRegistry& r) {
  r["max_pool"] = {&poolOp<Pool::max>, {"x", "kernel_sizes"}};
  r["avg_pool"] = {&poolOp<Pool::average>, {"x", "kernel_sizes"}};
  r["l2_pool"] = {&poolOp<Pool::l2>, {"x", "kernel_sizes"}};
}

}  // namespace mlrt::detail
