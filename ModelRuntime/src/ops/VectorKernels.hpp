// The inner loops that bound the element-wise, normalisation and depthwise
// kernels by arithmetic rather than memory. Each is compiled for baseline
// x86-64 and for the AVX2 and AVX-512 levels, the best the processor has
// being chosen when the program loads: wider vectors run these loops several
// times faster, and the build still runs on any x86-64. The operations and
// their order are the same in every version (no contraction into fused
// multiply-adds), so results do not depend on the processor.
#pragma once

#include <cstdint>

#include "Activation.hpp"

namespace mlrt::detail {

// out[i] = f(in[i] + bias[i]) (bias a vector), f(in[i] + b) (bias null), for
// n values; out may be in.
void activateSpan(Activation f, const float* in, float* out, std::int64_t n, const float* bias, float b);

// out[i] = e^in[i].
void expSpan(const float* in, float* out, std::int64_t n);

// out[i] = a[i * aStep] * sigmoid(g[i * gStep]), steps 0 or 1.
void gateSpan(const float* a, std::int64_t aStep, const float* g, std::int64_t gStep, float* out, std::int64_t n);

// Softmax (or log-softmax) of one contiguous row.
void softmaxRow(const float* in, float* out, std::int64_t n, bool logarithm);

// Layer normalisation of one contiguous group: statistics in double, gamma
// and beta per value (null: 1 and 0).
void layerNormRow(const float* in, float* out, std::int64_t n, float epsilon, const float* gamma, const float* beta);

// One row of a 1-D depthwise convolution without bias: out[o] = sum over
// taps k in order of w[k] * in[o * stride + k * dilation - pad], the taps
// outside [0, inWidth) reading zeros. `scratch` holds at least
// depthwiseScratch(...) floats.
void depthwiseRow(const float* in, std::int64_t inWidth, const float* w, std::int64_t taps, std::int64_t stride,
                  std::int64_t dilation, std::int64_t pad, float* out, std::int64_t outWidth, float* scratch);
std::int64_t depthwiseScratch(std::int64_t inWidth, std::int64_t taps, std::int64_t stride, std::int64_t dilation,
                              std::int64_t pad, std::int64_t outWidth);

// A 2-D depthwise convolution over one input plane [inH x inW]: each row
// inside zeros (padLeft before it) and dealt out into sW rows of
// dealtLength(...) values by place modulo the stride, row r's at dealt + r *
// sW * dealtLength(...), so that each tap reads consecutive values.
std::int64_t dealtLength(std::int64_t inW, std::int64_t kW, std::int64_t sW, std::int64_t dW, std::int64_t padLeft,
                         std::int64_t outW);
void dealPlane(const float* in, std::int64_t inH, std::int64_t inW, std::int64_t kW, std::int64_t sW, std::int64_t dW,
               std::int64_t padLeft, std::int64_t outW, float* dealt);
// out[oh][ow] = sum over kh, then kw, in order of w[kh][kw] * in[oh * sH -
// padTop + kh * dH][ow * sW - padLeft + kw * dW] (zeros outside) from a
// dealt plane; out's rows outW apart.
void depthwisePlane(const float* dealt, std::int64_t inH, std::int64_t inW, const float* w, std::int64_t kH,
                    std::int64_t kW, std::int64_t sH, std::int64_t sW, std::int64_t dH, std::int64_t dW,
                    std::int64_t padTop, std::int64_t padLeft, std::int64_t outH, std::int64_t outW, float* out);

}  // namespace mlrt::detail
