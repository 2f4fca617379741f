// Products: linear, matmul and 1-D / 2-D convolution (groups, dilation,
// padding), all through CBLAS.
#include <algorithm>
#include <cstring>

#include "../Blas.hpp"
#include "../Kernel.hpp"
#include "Broadcast.hpp"

namespace mlrt::detail {

namespace {

ScalarType productType(const Tensor& a, const Tensor& b) {
  if (a.type() == ScalarType::fp16 && b.type() == ScalarType::fp16) return ScalarType::fp16;
  return ScalarType::fp32;
}

std::vector<Tensor> linearOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& weight = ctx.tensor("weight");
  if (weight.rank() != 2) ctx.fail("weight must have rank 2, not " + std::to_string(weight.rank()));
  if (x.rank() == 0) ctx.fail("x must have at least one dimension");
  const std::int64_t out = weight.shape()[0], in = weight.shape()[1];
  if (x.shape().back() != in) ctx.fail("x " + shapeString(x.shape()) + " does not fit weight " + shapeString(weight.shape()));
  const std::int64_t rows = x.count() / std::max<std::int64_t>(in, 1);
  std::vector<float> sx, sw, sb;
  auto px = floatsOf(x, sx);
  auto pw = floatsOf(weight, sw);
  std::vector<float> result(static_cast<std::size_t>(rows * out), 0.0f);
  if (const Tensor* bias = ctx.optional("bias")) {
    if (bias->count() != out) ctx.fail("bias has " + std::to_string(bias->count()) + " values for " + std::to_string(out) + " outputs");
    auto pb = floatsOf(*bias, sb);
    for (std::int64_t r = 0; r < rows; ++r) std::memcpy(result.data() + r * out, pb.data(), static_cast<std::size_t>(out) * sizeof(float));
    gemm(false, true, static_cast<int>(rows), static_cast<int>(out), static_cast<int>(in), 1.0f, px.data(), static_cast<int>(in),
         pw.data(), static_cast<int>(in), 1.0f, result.data(), static_cast<int>(out));
  } else {
    gemm(false, true, static_cast<int>(rows), static_cast<int>(out), static_cast<int>(in), 1.0f, px.data(), static_cast<int>(in),
         pw.data(), static_cast<int>(in), 0.0f, result.data(), static_cast<int>(out));
  }
  Shape shape = x.shape();
  shape.back() = out;
  return {Tensor(productType(x, weight), shape, std::move(result))};
}

std::vector<Tensor> matmulOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& y = ctx.tensor("y");
  const bool tx = ctx.boolArg("transpose_x", false), ty = ctx.boolArg("transpose_y", false);
  if (x.rank() == 0 || y.rank() == 0) ctx.fail("matmul needs operands of rank 1 or more");
  Shape xs = x.shape(), ys = y.shape();
  const bool xVector = xs.size() == 1, yVector = ys.size() == 1;
  if (xVector) xs.insert(xs.begin(), 1);
  if (yVector) ys.push_back(1);
  const std::int64_t m = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  const std::int64_t kx = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  const std::int64_t ky = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  const std::int64_t n = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (kx != ky) ctx.fail("cannot multiply " + shapeString(x.shape()) + " by " + shapeString(y.shape()));
  Shape bx(xs.begin(), xs.end() - 2), by(ys.begin(), ys.end() - 2);
  Broadcast batch = broadcast(ctx, {&bx, &by});
  const std::int64_t batches = elementCount(batch.shape);
  std::vector<float> sx, sy;
  auto px = floatsOf(x, sx);
  auto py = floatsOf(y, sy);
  std::vector<float> result(static_cast<std::size_t>(batches * m * n));
  const std::int64_t xMatrix = xs[xs.size() - 1] * xs[xs.size() - 2];
  const std::int64_t yMatrix = ys[ys.size() - 1] * ys[ys.size() - 2];
  const int lda = static_cast<int>(xs.back()), ldb = static_cast<int>(ys.back());
  // Operand offsets of each product, in the order of the results.
  std::vector<std::pair<std::int64_t, std::int64_t>> operands;
  if (batch.shape.empty()) {
    operands.emplace_back(0, 0);
  } else {
    forEachBroadcastRow(batch, [&](std::int64_t, std::int64_t len, const std::vector<std::int64_t>& base,
                                   const std::vector<std::int64_t>& inner) {
      for (std::int64_t i = 0; i < len; ++i) operands.emplace_back(base[0] + i * inner[0], base[1] + i * inner[1]);
    });
  }
  gemmBatch(static_cast<std::int64_t>(operands.size()), m * n * kx, [&](std::int64_t b) {
    const auto [xi, yi] = operands[static_cast<std::size_t>(b)];
    gemm(tx, ty, static_cast<int>(m), static_cast<int>(n), static_cast<int>(kx), 1.0f, px.data() + xi * xMatrix, lda,
         py.data() + yi * yMatrix, ldb, 0.0f, result.data() + b * m * n, static_cast<int>(n));
  });
  Shape shape = batch.shape;
  if (!xVector) shape.push_back(m);
  if (!yVector) shape.push_back(n);
  return {Tensor(productType(x, y), shape, std::move(result))};
}

// Convolution over [N, C, H, W] (1-D inputs are run with H = 1).
std::vector<Tensor> convOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& weight = ctx.tensor("weight");
  const std::size_t spatial = x.rank() >= 2 ? x.rank() - 2 : 0;
  if (spatial != 1 && spatial != 2) ctx.fail("conv supports 1-D and 2-D inputs, not rank " + std::to_string(x.rank()));
  if (weight.rank() != x.rank()) ctx.fail("weight rank " + std::to_string(weight.rank()) + " does not match input rank " + std::to_string(x.rank()));
  const std::int64_t groups = ctx.intArg("groups", 1);
  const std::int64_t batch = x.shape()[0], cin = x.shape()[1];
  const std::int64_t cout = weight.shape()[0], cinG = weight.shape()[1];
  if (groups <= 0 || cin % groups != 0 || cout % groups != 0 || cinG != cin / groups)
    ctx.fail("weight " + shapeString(weight.shape()) + " does not fit input " + shapeString(x.shape()) + " with " + std::to_string(groups) + " groups");
  const std::int64_t coutG = cout / groups;
  const std::int64_t inH = spatial == 2 ? x.shape()[2] : 1, inW = x.shape().back();
  const std::int64_t kH = spatial == 2 ? weight.shape()[2] : 1, kW = weight.shape().back();
  auto strides = ctx.intsArg("strides", std::vector<std::int64_t>(spatial, 1));
  auto dilations = ctx.intsArg("dilations", std::vector<std::int64_t>(spatial, 1));
  if (strides.size() != spatial || dilations.size() != spatial) ctx.fail("strides and dilations need one entry per spatial dimension");
  const std::int64_t sH = spatial == 2 ? strides[0] : 1, sW = strides.back();
  const std::int64_t dH = spatial == 2 ? dilations[0] : 1, dW = dilations.back();
  if (sH <= 0 || sW <= 0 || dH <= 0 || dW <= 0) ctx.fail("strides and dilations must be positive");
  const std::string padType = ctx.stringArg("pad_type", "valid");
  std::vector<std::int64_t> pads(2 * spatial, 0);
  const std::int64_t ins[2] = {inH, inW}, ks[2] = {kH, kW}, ss[2] = {sH, sW}, ds[2] = {dH, dW};
  std::int64_t padBegin[2] = {0, 0}, padEnd[2] = {0, 0};
  if (padType == "custom") {
    pads = ctx.intsArg("pad");
    if (pads.size() != 2 * spatial) ctx.fail("pad needs two entries per spatial dimension");
    for (std::size_t i = 0; i < spatial; ++i) {
      const std::size_t d = spatial == 2 ? i : 1;
      padBegin[d] = pads[2 * i];
      padEnd[d] = pads[2 * i + 1];
    }
  } else if (padType == "same" || padType == "same_lower") {
    for (std::size_t d = 2 - spatial; d < 2; ++d) {
      const std::int64_t out = (ins[d] + ss[d] - 1) / ss[d];
      const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * ss[d] + (ks[d] - 1) * ds[d] + 1 - ins[d]);
      padBegin[d] = padType == "same" ? total / 2 : total - total / 2;
      padEnd[d] = total - padBegin[d];
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  const std::int64_t outH = (inH + padBegin[0] + padEnd[0] - (kH - 1) * dH - 1) / sH + 1;
  const std::int64_t outW = (inW + padBegin[1] + padEnd[1] - (kW - 1) * dW - 1) / sW + 1;
  if (outH <= 0 || outW <= 0) ctx.fail("the kernel is larger than the padded input");
  std::vector<float> sx, sw, sb;
  auto px = floatsOf(x, sx);
  auto pw = floatsOf(weight, sw);
  const Tensor* bias = ctx.optional("bias");
  std::span<const float> pb;
  if (bias) {
    if (bias->count() != cout) ctx.fail("bias has " + std::to_string(bias->count()) + " values for " + std::to_string(cout) + " channels");
    pb = floatsOf(*bias, sb);
  }
  const std::int64_t outPlane = outH * outW, inPlane = inH * inW, kernel = cinG * kH * kW;
  std::vector<float> result(static_cast<std::size_t>(batch * cout * outPlane), 0.0f);
  const bool depthwise = cinG == 1 && coutG == 1;
  std::vector<float> columns(depthwise ? 0 : static_cast<std::size_t>(kernel * outPlane));
  for (std::int64_t n = 0; n < batch; ++n) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* in = px.data() + (n * cin + g * cinG) * inPlane;
      float* out = result.data() + (n * cout + g * coutG) * outPlane;
      const float* w = pw.data() + g * coutG * kernel;
      if (depthwise) {
        for (std::int64_t kh = 0; kh < kH; ++kh)
          for (std::int64_t kw = 0; kw < kW; ++kw) {
            const float wv = w[kh * kW + kw];
            for (std::int64_t oh = 0; oh < outH; ++oh) {
              const std::int64_t ih = oh * sH - padBegin[0] + kh * dH;
              if (ih < 0 || ih >= inH) continue;
              const float* row = in + ih * inW;
              float* o = out + oh * outW;
              for (std::int64_t ow = 0; ow < outW; ++ow) {
                const std::int64_t iw = ow * sW - padBegin[1] + kw * dW;
                if (iw >= 0 && iw < inW) o[ow] += wv * row[iw];
              }
            }
          }
      } else {
        // im2col: one row per (input channel, kernel position), one column per output position.
        for (std::int64_t c = 0; c < cinG; ++c)
          for (std::int64_t kh = 0; kh < kH; ++kh)
            for (std::int64_t kw = 0; kw < kW; ++kw) {
              float* col = columns.data() + ((c * kH + kh) * kW + kw) * outPlane;
              for (std::int64_t oh = 0; oh < outH; ++oh) {
                const std::int64_t ih = oh * sH - padBegin[0] + kh * dH;
                for (std::int64_t ow = 0; ow < outW; ++ow) {
                  const std::int64_t iw = ow * sW - padBegin[1] + kw * dW;
                  col[oh * outW + ow] = (ih >= 0 && ih < inH && iw >= 0 && iw < inW) ? in[c * inPlane + ih * inW + iw] : 0.0f;
                }
              }
            }
        gemm(false, false, static_cast<int>(coutG), static_cast<int>(outPlane), static_cast<int>(kernel), 1.0f, w,
             static_cast<int>(kernel), columns.data(), static_cast<int>(outPlane), 0.0f, out, static_cast<int>(outPlane));
      }
      if (bias)
        for (std::int64_t c = 0; c < coutG; ++c) {
          const float bv = pb[static_cast<std::size_t>(g * coutG + c)];
          float* o = out + c * outPlane;
          for (std::int64_t i = 0; i < outPlane; ++i) o[i] += bv;
        }
    }
  }
  Shape shape = {batch, cout};
  if (spatial == 2) shape.push_back(outH);
  shape.push_back(outW);
  return {Tensor(productType(x, weight), shape, std::move(result))};
}

}  // namespace

void registerLinearOps(KernelRegistry& r) {
  r["linear"] = {&linearOp, {"x", "weight"}};
  r["matmul"] = {&matmulOp, {"x", "y"}};
  r["conv"] = {&convOp, {"x", "weight"}};
}

}  // namespace mlrt::detail
