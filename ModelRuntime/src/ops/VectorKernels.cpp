#include "VectorKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VectorMath.hpp"

// Not under ThreadSanitizer: the clones' resolvers run while the program is
// relocated, before the sanitizer's run time is set up, and crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define MLRT_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define MLRT_VECTOR_CLONES
#endif

// Helpers are inlined into every version of the kernels, so that they are
// compiled for its instruction set too.
#define MLRT_INLINE inline __attribute__((always_inline))

namespace mlrt::detail {
namespace {

// Sums in eight lanes, then across them: the lanes vectorise where one
// running sum could not (its order of additions is fixed).
MLRT_INLINE double laneSum(const float* p, std::int64_t n) {
  double lanes[8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] += p[i + l];
  double sum = 0;
  for (; i < n; ++i) sum += p[i];
  for (double l : lanes) sum += l;
  return sum;
}

// Sum and sum of squares of (p[i] - shift) in double, sixteen values at a
// time in vector registers.
MLRT_INLINE void shiftedSums(const float* p, std::int64_t n, double shift, double& sum, double& squares) {
  using Floats = float __attribute__((vector_size(32)));
  using Doubles = double __attribute__((vector_size(64)));
  Doubles s0 = {}, s1 = {}, q0 = {}, q1 = {};
  const Doubles k = {shift, shift, shift, shift, shift, shift, shift, shift};
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Floats a, b;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 8, sizeof b);
    const Doubles x = __builtin_convertvector(a, Doubles) - k, y = __builtin_convertvector(b, Doubles) - k;
    s0 += x;
    s1 += y;
    q0 += x * x;
    q1 += y * y;
  }
  sum = 0;
  squares = 0;
  for (; i < n; ++i) {
    const double x = p[i] - shift;
    sum += x;
    squares += x * x;
  }
  for (int l = 0; l < 8; ++l) {
    sum += s0[l] + s1[l];
    squares += q0[l] + q1[l];
  }
}

MLRT_INLINE float laneMax(const float* p, std::int64_t n) {
  float lanes[8];
  for (float& l : lanes) l = -INFINITY;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = p[i + l] > lanes[l] ? p[i + l] : lanes[l];
  float maximum = -INFINITY;
  for (; i < n; ++i) maximum = std::max(maximum, p[i]);
  for (float l : lanes) maximum = std::max(maximum, l);
  return maximum;
}

template <typename F>
MLRT_INLINE void mapSpan(F f, const float* in, float* out, std::int64_t n, const float* bias, float b) {
  // In place or not: each value is read before it is written.
  if (in == out) {
    if (bias)
      for (std::int64_t i = 0; i < n; ++i) out[i] = f(out[i] + bias[i]);
    else
      for (std::int64_t i = 0; i < n; ++i) out[i] = f(out[i] + b);
    return;
  }
  const float* __restrict p = in;
  float* __restrict o = out;
  if (bias)
    for (std::int64_t i = 0; i < n; ++i) o[i] = f(p[i] + bias[i]);
  else
    for (std::int64_t i = 0; i < n; ++i) o[i] = f(p[i] + b);
}

}  // namespace

MLRT_VECTOR_CLONES
void activateSpan(Activation f, const float* in, float* out, std::int64_t n, const float* bias, float b) {
  switch (f) {
    case Activation::relu: return mapSpan([](float v) { return v > 0 ? v : 0.0f; }, in, out, n, bias, b);
    case Activation::sigmoid: return mapSpan([](float v) { return vsigmoid(v); }, in, out, n, bias, b);
    // One division rather than a reciprocal and a product: a third faster.
    case Activation::silu: return mapSpan([](float v) { return v / (1.0f + vexp(-v)); }, in, out, n, bias, b);
    case Activation::tanh: return mapSpan([](float v) { return std::tanh(v); }, in, out, n, bias, b);
  }
}

MLRT_VECTOR_CLONES
void expSpan(const float* in, float* out, std::int64_t n) {
  mapSpan([](float v) { return vexp(v); }, in, out, n, nullptr, 0.0f);
}

MLRT_VECTOR_CLONES
void gateSpan(const float* a, std::int64_t aStep, const float* g, std::int64_t gStep, float* out, std::int64_t n) {
  float* __restrict o = out;
  if (aStep == 1 && gStep == 1) {
    for (std::int64_t i = 0; i < n; ++i) o[i] = a[i] / (1.0f + vexp(-g[i]));
  } else if (aStep == 1) {
    const float s = vsigmoid(*g);
    for (std::int64_t i = 0; i < n; ++i) o[i] = a[i] * s;
  } else if (gStep == 1) {
    const float v = *a;
    for (std::int64_t i = 0; i < n; ++i) o[i] = v * vsigmoid(g[i]);
  } else {
    const float v = *a * vsigmoid(*g);
    for (std::int64_t i = 0; i < n; ++i) o[i] = v;
  }
}

MLRT_VECTOR_CLONES
void softmaxRow(const float* in, float* out, std::int64_t n, bool logarithm) {
  const float maximum = laneMax(in, n);
  if (logarithm) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = vexp(in[k] - maximum);  // replaced below
    const float logSum = static_cast<float>(std::log(laneSum(out, n))) + maximum;
    for (std::int64_t k = 0; k < n; ++k) out[k] = in[k] - logSum;
    return;
  }
  for (std::int64_t k = 0; k < n; ++k) out[k] = vexp(in[k] - maximum);
  const float scale = static_cast<float>(1.0 / laneSum(out, n));
  for (std::int64_t k = 0; k < n; ++k) out[k] *= scale;
}

MLRT_VECTOR_CLONES
void layerNormRow(const float* in, float* out, std::int64_t n, float epsilon, const float* gamma, const float* beta) {
  // Sums taken about the first value keep the variance accurate when the
  // values lie far from zero.
  double sum, squares;
  const double shift = n > 0 ? in[0] : 0.0;
  shiftedSums(in, n, shift, sum, squares);
  const double offset = sum / static_cast<double>(n);
  const double mean = shift + offset;
  const double var = std::max(0.0, squares / static_cast<double>(n) - offset * offset);
  const double scale = 1.0 / std::sqrt(var + epsilon);
  const float* __restrict p = in;
  float* __restrict o = out;
  if (gamma && beta) {
    for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>((p[i] - mean) * scale) * gamma[i] + beta[i];
  } else if (gamma) {
    for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>((p[i] - mean) * scale) * gamma[i];
  } else if (beta) {
    for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>((p[i] - mean) * scale) + beta[i];
  } else {
    for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>((p[i] - mean) * scale);
  }
}

namespace {

constexpr std::int64_t kBlock = 16;  // outputs held in registers across all taps

}  // namespace

std::int64_t depthwiseScratch(std::int64_t inWidth, std::int64_t taps, std::int64_t stride, std::int64_t dilation,
                              std::int64_t pad, std::int64_t outWidth) {
  if (stride != 1) return 0;
  const std::int64_t blocks = (outWidth + kBlock - 1) / kBlock;
  return std::max(blocks * kBlock + (taps - 1) * dilation, pad + inWidth);
}

MLRT_VECTOR_CLONES
void depthwiseRow(const float* in, std::int64_t inWidth, const float* w, std::int64_t taps, std::int64_t stride,
                  std::int64_t dilation, std::int64_t pad, float* out, std::int64_t outWidth, float* scratch) {
  if (stride != 1) {
    for (std::int64_t o = 0; o < outWidth; ++o) {
      // The taps that land inside the input.
      const std::int64_t start = o * stride - pad;
      const std::int64_t first = start >= 0 ? 0 : (-start + dilation - 1) / dilation;
      const std::int64_t last = std::min(taps, inWidth - 1 - start < 0 ? 0 : (inWidth - 1 - start) / dilation + 1);
      float acc = 0.0f;
      for (std::int64_t k = first; k < last; ++k) acc += w[k] * in[start + k * dilation];
      out[o] = acc;
    }
    return;
  }
  // The row inside zeros, so that every block of outputs reads all its taps
  // without bounds: zero taps add nothing.
  const std::int64_t padded = depthwiseScratch(inWidth, taps, stride, dilation, pad, outWidth);
  std::fill(scratch, scratch + padded, 0.0f);
  std::copy(in, in + inWidth, scratch + pad);
  for (std::int64_t o = 0; o < outWidth; o += kBlock) {
    float acc[kBlock] = {};
    for (std::int64_t k = 0; k < taps; ++k) {
      const float wk = w[k];
      const float* r = scratch + o + k * dilation;
      for (std::int64_t j = 0; j < kBlock; ++j) acc[j] += wk * r[j];
    }
    const std::int64_t n = std::min(kBlock, outWidth - o);
    for (std::int64_t j = 0; j < n; ++j) out[o + j] = acc[j];
  }
}

std::int64_t dealtLength(std::int64_t inW, std::int64_t kW, std::int64_t sW, std::int64_t dW, std::int64_t padLeft,
                         std::int64_t outW) {
  const std::int64_t length = std::max((outW - 1) * sW + (kW - 1) * dW + 1, padLeft + inW);
  return (length + sW - 1) / sW;
}

namespace {

using Sixteen = float __attribute__((vector_size(64)));

// By reference: a vector of sixteen passed by value is a different calling
// convention for each version.
MLRT_INLINE void load16(Sixteen& v, const float* p) { std::memcpy(&v, p, sizeof v); }

MLRT_INLINE void store16(float* p, const Sixteen& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

MLRT_VECTOR_CLONES
void dealPlane(const float* in, std::int64_t inH, std::int64_t inW, std::int64_t kW, std::int64_t sW, std::int64_t dW,
               std::int64_t padLeft, std::int64_t outW, float* dealt) {
  const std::int64_t phase = dealtLength(inW, kW, sW, dW, padLeft, outW);
  for (std::int64_t r = 0; r < inH; ++r) {
    const float* __restrict source = in + r * inW;
    float* __restrict row = dealt + r * sW * phase;
    std::fill(row, row + sW * phase, 0.0f);
    // Column c goes to phase (c + padLeft) % sW, place (c + padLeft) / sW.
    std::int64_t c = 0;
    if (sW == 2) {
      float* toEven = row + padLeft % 2 * phase + padLeft / 2;
      float* toOdd = row + (1 + padLeft) % 2 * phase + (1 + padLeft) / 2;
      for (; c + 32 <= inW; c += 32) {
        Sixteen a, b;
        load16(a, source + c);
        load16(b, source + c + 16);
        const Sixteen evens = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const Sixteen odds = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        store16(toEven + c / 2, evens);
        store16(toOdd + c / 2, odds);
      }
    }
    for (; c < inW; ++c) row[(c + padLeft) % sW * phase + (c + padLeft) / sW] = source[c];
  }
}

MLRT_VECTOR_CLONES
void depthwisePlane(const float* dealt, std::int64_t inH, std::int64_t inW, const float* w, std::int64_t kH,
                    std::int64_t kW, std::int64_t sH, std::int64_t sW, std::int64_t dH, std::int64_t dW,
                    std::int64_t padTop, std::int64_t padLeft, std::int64_t outH, std::int64_t outW, float* out) {
  const std::int64_t phase = dealtLength(inW, kW, sW, dW, padLeft, outW);
  // The taps' places in a row of dealt phases (wider kernels work them out
  // as they go).
  constexpr std::int64_t kKnownTaps = 32;
  std::int64_t known[kKnownTaps];
  for (std::int64_t kw = 0; kw < std::min(kW, kKnownTaps); ++kw) known[kw] = kw * dW % sW * phase + kw * dW / sW;
  const auto tap = [&](std::int64_t kw) { return kw < kKnownTaps ? known[kw] : kw * dW % sW * phase + kw * dW / sW; };
  for (std::int64_t oh = 0; oh < outH; ++oh) {
    float* __restrict o = out + oh * outW;
    // Sixty-four outputs at a time in registers across every tap, the taps
    // added in order (kernel rows, then columns) from zero.
    std::int64_t ow = 0;
    for (; ow + 64 <= outW; ow += 64) {
      Sixteen a0 = {}, a1 = {}, a2 = {}, a3 = {};
      for (std::int64_t kh = 0; kh < kH; ++kh) {
        const std::int64_t ih = oh * sH - padTop + kh * dH;
        if (ih < 0 || ih >= inH) continue;
        const float* phases = dealt + ih * sW * phase + ow;
        for (std::int64_t kw = 0; kw < kW; ++kw) {
          const float* r = phases + tap(kw);
          const float wk = w[kh * kW + kw];
          Sixteen x0, x1, x2, x3;
          load16(x0, r);
          load16(x1, r + 16);
          load16(x2, r + 32);
          load16(x3, r + 48);
          a0 += wk * x0;
          a1 += wk * x1;
          a2 += wk * x2;
          a3 += wk * x3;
        }
      }
      store16(o + ow, a0);
      store16(o + ow + 16, a1);
      store16(o + ow + 32, a2);
      store16(o + ow + 48, a3);
    }
    for (; ow + 16 <= outW; ow += 16) {
      Sixteen acc = {};
      for (std::int64_t kh = 0; kh < kH; ++kh) {
        const std::int64_t ih = oh * sH - padTop + kh * dH;
        if (ih < 0 || ih >= inH) continue;
        const float* phases = dealt + ih * sW * phase + ow;
        for (std::int64_t kw = 0; kw < kW; ++kw) {
          Sixteen x;
          load16(x, phases + tap(kw));
          acc += w[kh * kW + kw] * x;
        }
      }
      store16(o + ow, acc);
    }
    for (; ow < outW; ++ow) {
      float acc = 0.0f;
      for (std::int64_t kh = 0; kh < kH; ++kh) {
        const std::int64_t ih = oh * sH - padTop + kh * dH;
        if (ih < 0 || ih >= inH) continue;
        const float* phases = dealt + ih * sW * phase + ow;
        for (std::int64_t kw = 0; kw < kW; ++kw) acc += w[kh * kW + kw] * phases[tap(kw)];
      }
      o[ow] = acc;
    }
  }
}

}  // namespace mlrt::detail
