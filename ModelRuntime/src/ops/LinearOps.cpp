// Products: linear, matmul and 1-D / 2-D convolution (groups, dilation,
// padding), through the runtime's product kernel (PackedGemm.hpp); the
// constant operand of a product is packed for it when the model loads.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "../Blas.hpp"
#include "../BlobStorage.hpp"
#include "../Kernel.hpp"
#include "../PackedGemm.hpp"
#include "../Parallel.hpp"
#include "../Sizes.hpp"
#include "Activation.hpp"
#include "Broadcast.hpp"
#include "VectorKernels.hpp"
#include "VectorMath.hpp"
#include "Views.hpp"

namespace mlrt::detail {

namespace {

// BLAS counts in int: every matrix a product reads or writes, and so every
// size and stride of it, must stay below 2^31 elements.
void checkBlasSize(const OpContext& ctx, std::initializer_list<std::int64_t> counts) {
  for (auto n : counts)
    if (n > std::numeric_limits<int>::max()) ctx.fail("products over more than 2^31 elements are not supported");
}

ScalarType productType(const Tensor& a, const Tensor& b) {
  if (a.type() == ScalarType::fp16 && b.type() == ScalarType::fp16) return ScalarType::fp16;
  return ScalarType::fp32;
}

// --- products over strided views ----------------------------------------------
//
// The load-time fusion (Fusion.cpp) hands a product the input of a transpose
// that fed it ("mlrt.x_perm", "mlrt.y_perm"), the transpose its result went
// through ("mlrt.out_perm"), a scalar it was multiplied by ("mlrt.alpha") and
// a tensor added to it ("mlrt.residual"): BLAS reads and writes matrices
// with any row stride, scales the product and adds it onto what the result
// holds, so none of these needs a pass of its own.

// A matrix of `rows` x `cols` floats, element (i, j) at data[i * rowStride + j * colStride].
struct Matrix {
  const float* data;
  std::int64_t rows, cols, rowStride, colStride;
  Matrix transposed() const { return {data, cols, rows, colStride, rowStride}; }
  // Whether its rows lie at unit steps (a row-major matrix for BLAS).
  bool rowMajor() const { return colStride == 1 || cols <= 1; }
  bool columnMajor() const { return rowStride == 1 || rows <= 1; }
};

int leading(std::int64_t stride, std::int64_t atLeast) {
  return static_cast<int>(std::max(stride, std::max<std::int64_t>(atLeast, 1)));
}

// The operand a product packed at load, when the call passes the values it
// was packed from with the product's sizes.
const PackedMatrix* packedFor(const OpContext& ctx, const float* data, std::int64_t k, std::int64_t n) {
  return findPacked(ctx.operation().packed, data, k, n);
}

// C = alpha * A B + beta * C, with A [m x k], B [k x n] and C [m x n] each
// stepping by 1 along its rows or along its columns. `packedA` holds Aᵀ and
// `packedB` holds B packed, when either is known.
// `bias` (with a packed operand only) adds along the packed operand's
// columns: C's columns with `packedB`, its rows with `packedA`.
// `done` (with `packedB` only) runs over each row of C once it is complete.
// `silu` (with `packedB` only): each value of C through silu (see packedGemm).
// `tiled` (with `packedB` only): A or C in tiles of rows (see packedGemm).
void stridedGemm(const Matrix& a, const Matrix& b, float* c, std::int64_t cRowStride, std::int64_t cColStride,
                 float alpha, float beta, const PackedMatrix* packedA = nullptr, const PackedMatrix* packedB = nullptr,
                 const float* bias = nullptr, const RowsDone* done = nullptr, bool silu = false, TiledRows tiled = {}) {
  const std::int64_t m = a.rows, k = a.cols, n = b.cols;
  if (packedB)
    return packedGemm(m, alpha, a.data, a.rowStride, a.colStride, *packedB, beta, c, cRowStride, cColStride, bias, done,
                      silu, tiled);
  if (tiled.a || tiled.c) throw std::logic_error("stridedGemm: tiles of rows need a packed B");
  // Cᵀ = Bᵀ Aᵀ, with Aᵀ packed.
  if (packedA)
    return packedGemm(n, alpha, b.data, b.colStride, b.rowStride, *packedA, beta, c, cColStride, cRowStride, bias);
  if (!(cColStride == 1 || n <= 1)) {
    // Cᵀ = Bᵀ Aᵀ, whose rows lie at unit steps.
    return stridedGemm(b.transposed(), a.transposed(), c, cColStride, cRowStride, alpha, beta);
  }
  const bool transA = !a.rowMajor(), transB = !b.rowMajor();
  const int lda = transA ? leading(a.colStride, m) : leading(a.rowStride, k);
  const int ldb = transB ? leading(b.colStride, k) : leading(b.rowStride, n);
  gemm(transA, transB, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a.data, lda, b.data, ldb,
       beta, c, leading(cRowStride, n));
}

// Where a batch of product results go, and what they start from.
struct ProductOutput {
  FloatResult result;
  Shape shape;  // of the result
  Shape batchShape;
  Shape batchStrides;  // of the result, per batch dimension
  std::int64_t m = 0, n = 0;
  std::int64_t rowStride = 0, colStride = 0;
};

// The result of a product of logical shape batch + [m, n] (`squeezed`: the
// dimensions to leave out of the result's shape for vector operands),
// permuted by "mlrt.out_perm" when present.
ProductOutput productOutput(const OpContext& ctx, ScalarType type, const Shape& batch, std::int64_t m, std::int64_t n,
                            bool keepM, bool keepN) {
  Shape logical = batch;
  if (keepM) logical.push_back(m);
  if (keepN) logical.push_back(n);
  // The stored shape, and the strides of the logical dimensions inside it.
  const View stored = permutedResult(ctx, logical, "mlrt.out_perm");
  const Shape &final = stored.shape, &strides = stored.strides;
  ProductOutput out{FloatResult(type, final), final, batch, {}, m, n, 0, 0};
  out.batchStrides.assign(strides.begin(), strides.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  std::size_t at = batch.size();
  out.rowStride = keepM ? strides[at++] : n;
  out.colStride = keepN ? strides[at] : 1;
  return out;
}

// Sets every value of the result to alpha * bias + residual (the bias along
// the result's rows or columns, either may be absent) for the product to add
// onto. Returns whether it did (the product then accumulates).
bool startFrom(ProductOutput& out, const float* bias, bool biasAlongRows, const float* residual, float alpha) {
  if (!bias && !residual) return false;
  float* c = out.result.data();
  const std::int64_t batches = elementCount(out.batchShape);
  // Lines along the result's unit stride; `inner` values each.
  const bool rowsAreLines = out.colStride == 1 || out.n <= 1;
  const std::int64_t lines = rowsAreLines ? out.m : out.n, inner = rowsAreLines ? out.n : out.m;
  const std::int64_t lineStride = rowsAreLines ? out.rowStride : out.colStride;
  // The bias varies along the lines (a vector) or across them (one value per line).
  const bool biasAlongLine = bias && (biasAlongRows != rowsAreLines);
  // The result's storage is rarely in any cache yet: filling it is bound by
  // memory traffic, which more threads move faster.
  parallelFor(batches * lines, 16 * inner, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      std::int64_t b = item / lines, offset = 0;
      for (std::size_t d = out.batchShape.size(); d-- > 0;) {
        offset += b % out.batchShape[d] * out.batchStrides[d];
        b /= out.batchShape[d];
      }
      const std::int64_t line = item % lines;
      offset += line * lineStride;
      float* __restrict o = c + offset;
      const float* __restrict r = residual ? residual + offset : nullptr;
      if (biasAlongLine) {
        if (r)
          for (std::int64_t i = 0; i < inner; ++i) o[i] = alpha * bias[i] + r[i];
        else
          for (std::int64_t i = 0; i < inner; ++i) o[i] = alpha * bias[i];
      } else {
        const float v = bias ? alpha * bias[line] : 0.0f;
        if (r)
          for (std::int64_t i = 0; i < inner; ++i) o[i] = v + r[i];
        else
          for (std::int64_t i = 0; i < inner; ++i) o[i] = v;
      }
    }
  });
  return true;
}

// The tensor a fused add brings, when it fits the result exactly; a residual
// of another shape (broadcast) is added afterwards instead.
const Tensor* fittingResidual(const OpContext& ctx, const Shape& result) {
  const Tensor* r = ctx.optional("mlrt.residual");
  return r && r->isFloat() && r->shape() == result ? r : nullptr;
}

Tensor withLateResidual(const OpContext& ctx, Tensor result) {
  const Tensor* r = ctx.optional("mlrt.residual");
  if (!r || (r->isFloat() && r->shape() == result.shape())) return result;
  return addTensors(ctx, result, *r);
}

// An activation fused onto the result ("mlrt.activation").
std::optional<Activation> activationOf(const OpContext& ctx) {
  const Tensor* name = ctx.optional("mlrt.activation");
  if (!name) return std::nullopt;
  auto activation = activationNamed(name->stringValue());
  if (!activation) ctx.fail("unknown fused activation \"" + name->stringValue() + "\"");
  return activation;
}

// Runs `count` products of the output's batch; operands(b) gives the b-th
// product's A and B.
// `bias` is scaled by alpha with the product, unless `biasAfterAlpha`.
// `activation` goes onto the finished result (its bias and residual in).
// `tiled`: A in tiles of rows (packedB only), and C wanted so; returns
// whether C was written so (else it holds rows).
template <typename Operands>
bool runProducts(const OpContext& ctx, ProductOutput& out, std::int64_t k, const float* bias, bool biasAlongRows,
                 Operands&& operands, const PackedMatrix* packedA = nullptr, const PackedMatrix* packedB = nullptr,
                 bool biasAfterAlpha = false, std::optional<Activation> activation = std::nullopt,
                 TiledRows tiled = {}) {
  const float alpha = ctx.floatArg("mlrt.alpha", 1.0f);
  const Tensor* residual = fittingResidual(ctx, out.shape);
  // A bias along the packed operand's columns joins the kernel's sums as
  // they are stored, instead of a pass of its own before the product.
  const bool biasInKernel = bias && ((packedB && !biasAlongRows) || (packedA && biasAlongRows));
  std::vector<float> scaledBias;
  const float* kernelBias = biasInKernel ? bias : nullptr;
  if (biasInKernel && alpha != 1.0f && !biasAfterAlpha) {
    const std::int64_t count = biasAlongRows ? out.m : out.n;
    scaledBias.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) scaledBias[static_cast<std::size_t>(i)] = alpha * bias[i];
    kernelBias = scaledBias.data();
  }
  const bool accumulate = startFrom(out, biasInKernel ? nullptr : bias, biasAlongRows,
                                    residual ? residual->floatValues().data() : nullptr, alpha);
  // Rows the packed product writes whole get the activation while they are
  // still in cache, a silu while the kernel still holds the sums; other
  // results in a pass of their own.
  const bool activateRows = activation && packedB && (out.colStride == 1 || out.n <= 1);
  const bool kernelSilu = activateRows && *activation == Activation::silu && out.colStride == 1 &&
                          (!accumulate || out.n % packedB->kernels().panelWidth == 0);
  const auto activateRow = [&](float* row, std::int64_t n) { activateSpan(*activation, row, row, n, nullptr, 0.0f); };
  const RowsDone done(activateRow);
  // The kernel stores the result in tiles where it stores each value once
  // and nothing reads it as rows before the end.
  const bool tiledC =
      tiled.c && packedB && out.colStride == 1 && out.rowStride == out.n && !accumulate && (!activation || kernelSilu);
  const std::int64_t batches = elementCount(out.batchShape);
  gemmBatch(batches, out.m * out.n * k, [&](std::int64_t b) {
    std::int64_t rest = b, offset = 0;
    for (std::size_t d = out.batchShape.size(); d-- > 0;) {
      offset += rest % out.batchShape[d] * out.batchStrides[d];
      rest /= out.batchShape[d];
    }
    const auto [a, bm] = operands(b);
    stridedGemm(a, bm, out.result.data() + offset, out.rowStride, out.colStride, alpha, accumulate ? 1.0f : 0.0f,
                packedA, packedB, kernelBias, activateRows && !kernelSilu ? &done : nullptr, kernelSilu,
                TiledRows{tiled.a, tiledC});
  });
  if (activation && !activateRows) {
    const std::int64_t count = elementCount(out.shape), length = out.shape.empty() ? 1 : out.shape.back();
    if (count > 0) activate(*activation, out.result.data(), count / length, length, nullptr, false, 0);
  }
  return tiledC;
}

// Each matrix (the last two dimensions) of `values` from rows into tiles of
// rows, or back (see tiledRowsHeight).
Tensor retiled(const Tensor& values, bool toTiles) {
  const std::int64_t cols = values.rank() >= 1 ? values.shape().back() : 1;
  const std::int64_t rows = values.rank() >= 2 ? values.shape()[values.rank() - 2] : 1;
  FloatResult out(values.type(), values.shape());
  const auto in = values.floatValues();
  const std::int64_t size = rows * cols, count = size > 0 ? values.count() / size : 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (toTiles)
      toTiledRows(in.data() + i * size, rows, cols, cols, out.data() + i * size);
    else
      fromTiledRows(in.data() + i * size, rows, cols, out.data() + i * size);
  }
  return out.take();
}

// `activation` over a copy of `values`.
Tensor activated(Activation activation, const Tensor& values) {
  FloatResult out(values.type(), values.shape());
  const auto in = values.floatValues();
  const std::int64_t count = values.count();
  float* o = out.data();
  parallelFor(count, kExpWork, [&](std::int64_t begin, std::int64_t end) {
    activateSpan(activation, in.data() + begin, o + begin, end - begin, nullptr, 0.0f);
  });
  return out.take();
}

std::vector<Tensor> linearOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& weight = ctx.tensor("weight");
  if (weight.rank() != 2) ctx.fail("weight must have rank 2, not " + std::to_string(weight.rank()));
  if (x.rank() == 0) ctx.fail("x must have at least one dimension");
  const std::int64_t out = weight.shape()[0], in = weight.shape()[1];
  if (x.shape().back() != in)
    ctx.fail("x " + shapeString(x.shape()) + " does not fit weight " + shapeString(weight.shape()));
  const std::int64_t rows = x.count() / std::max<std::int64_t>(in, 1);
  checkBlasSize(ctx, {x.count(), weight.count(), elementCount(ctx, {rows, out})});
  std::vector<float> sx, sw, sb;
  auto px = floatsOf(x, sx);
  auto pw = floatsOf(weight, sw);
  const float* bias = nullptr;
  if (const Tensor* b = ctx.optional("bias")) {
    if (b->count() != out)
      ctx.fail("bias has " + std::to_string(b->count()) + " values for " + std::to_string(out) + " outputs");
    bias = floatsOf(*b, sb).data();
  }
  // x as rows of `in` values, times weightᵀ.
  Shape shape = x.shape();
  shape.back() = out;
  ProductOutput result{FloatResult(productType(x, weight), shape), shape, {}, {}, rows, out, out, 1};
  // The fusion gives an activation only to a result without residual.
  runProducts(
      ctx, result, in, bias, false,
      [&](std::int64_t) {
        return std::pair{Matrix{px.data(), rows, in, in, 1}, Matrix{pw.data(), in, out, 1, in}};
      },
      nullptr, packedFor(ctx, pw.data(), in, out), false, activationOf(ctx));
  return {withLateResidual(ctx, result.result.take())};
}

std::vector<Tensor> matmulOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& y = ctx.tensor("y");
  const bool tx = ctx.boolArg("transpose_x", false), ty = ctx.boolArg("transpose_y", false);
  if (x.rank() == 0 || y.rank() == 0) ctx.fail("matmul needs operands of rank 1 or more");
  const auto xPerm = permArg(ctx, "mlrt.x_perm", x.rank());
  const auto yPerm = permArg(ctx, "mlrt.y_perm", y.rank());
  View vx = viewOf(x, xPerm ? &*xPerm : nullptr), vy = viewOf(y, yPerm ? &*yPerm : nullptr);
  const bool xVector = vx.shape.size() == 1, yVector = vy.shape.size() == 1;
  if (xVector) {
    vx.shape.insert(vx.shape.begin(), 1);
    vx.strides.insert(vx.strides.begin(), 0);
  }
  if (yVector) {
    vy.shape.push_back(1);
    vy.strides.push_back(0);
  }
  const std::size_t rx = vx.shape.size(), ry = vy.shape.size();
  // op(x) is [m x k], op(y) is [k x n].
  Matrix a{nullptr, vx.shape[rx - 2], vx.shape[rx - 1], vx.strides[rx - 2], vx.strides[rx - 1]};
  Matrix b{nullptr, vy.shape[ry - 2], vy.shape[ry - 1], vy.strides[ry - 2], vy.strides[ry - 1]};
  if (tx) a = a.transposed();
  if (ty) b = b.transposed();
  const std::int64_t m = a.rows, k = a.cols, n = b.cols;
  if (k != b.rows) ctx.fail("cannot multiply " + shapeString(vx.shape) + " by " + shapeString(vy.shape));
  Shape bx(vx.shape.begin(), vx.shape.end() - 2), by(vy.shape.begin(), vy.shape.end() - 2);
  const Broadcast batch = broadcast(ctx, {&bx, &by});
  {
    Shape result = batch.shape;
    result.push_back(m);
    result.push_back(n);
    checkBlasSize(ctx, {x.count(), y.count(), elementCount(ctx, result)});
  }
  // Each operand's step per batch dimension (0 where it is broadcast).
  const Shape xSteps = batchSteps(vx, batch.shape.size()), ySteps = batchSteps(vy, batch.shape.size());
  std::vector<float> sx, sy;
  const float* px = floatsOf(x, sx).data();
  const float* py = floatsOf(y, sy).data();
  ProductOutput result = productOutput(ctx, productType(x, y), batch.shape, m, n, !xVector, !yVector);
  // A constant operand without batch dimensions of its own was packed at load.
  const auto unbatched = [](const Shape& steps) {
    return std::all_of(steps.begin(), steps.end(), [](std::int64_t s) { return s == 0; });
  };
  const PackedMatrix* packedB = unbatched(ySteps) ? packedFor(ctx, py, k, n) : nullptr;
  const PackedMatrix* packedA = !packedB && unbatched(xSteps) ? packedFor(ctx, px, k, m) : nullptr;
  // x handed over in tiles of rows by the product that made it (see
  // Fusion.cpp), where a product would copy all of it: the packed product
  // reads them as its copy of A; anything else reads x as rows again.
  const bool tiledIn = ctx.boolArg("mlrt.tiled_in", false) && handsOverInTiles(m, k);
  const bool tiledA = tiledIn && packedB && !xPerm && !tx && !xVector && a.rowStride == k && a.colStride == 1;
  Tensor untiled;
  if (tiledIn && !tiledA) {
    untiled = retiled(x, false);
    px = untiled.floatValues().data();
  }
  // A fused add of one value per column (a linear layer's bias) goes with
  // the packed weights' columns. "mlrt.bias" is one added before the scale
  // ("mlrt.alpha"), and so scaled with the product.
  const float* columnBias = nullptr;
  const Tensor* r = ctx.optional("mlrt.residual");
  const Tensor* scaledBias = ctx.optional("mlrt.bias");
  if (scaledBias) {
    if (!scaledBias->isFloat() || scaledBias->rank() == 0 || scaledBias->count() != n ||
        scaledBias->shape().back() != n || ctx.has("mlrt.out_perm"))
      ctx.fail("fused bias " + shapeString(scaledBias->shape()) + " does not fit " + std::to_string(n) + " columns");
    columnBias = scaledBias->floatValues().data();
  } else if (packedB && r && !ctx.has("mlrt.out_perm") && r->isFloat() && r->shape() != result.shape &&
             r->count() == n && n > 1 && r->rank() <= result.shape.size() && r->shape().back() == n) {
    columnBias = r->floatValues().data();
  }
  // An activation comes after the residual: with one added late, after that.
  const auto activation = activationOf(ctx);
  const bool lateResidual = r && (scaledBias || !columnBias) && !fittingResidual(ctx, result.shape);
  // The result wanted in tiles of rows by the product that reads it next.
  const bool tiledOut = ctx.boolArg("mlrt.tiled_out", false) && handsOverInTiles(m, n);
  const bool written = runProducts(
      ctx, result, k, columnBias, false,
      [&](std::int64_t index) {
        std::int64_t xOffset = 0, yOffset = 0;
        for (std::size_t d = batch.shape.size(); d-- > 0;) {
          const std::int64_t i = index % batch.shape[d];
          index /= batch.shape[d];
          xOffset += i * xSteps[d];
          yOffset += i * ySteps[d];
        }
        Matrix pa = a, pb = b;
        pa.data = px + xOffset;
        pb.data = py + yOffset;
        return std::pair{pa, pb};
      },
      packedA, packedB, !scaledBias, lateResidual ? std::nullopt : activation,
      TiledRows{tiledA, tiledOut && !lateResidual});
  if (!lateResidual) {
    Tensor product = result.result.take();
    return {tiledOut && !written ? retiled(product, true) : std::move(product)};
  }
  Tensor sum = withLateResidual(ctx, result.result.take());
  Tensor value = activation ? activated(*activation, sum) : std::move(sum);
  return {tiledOut ? retiled(value, true) : std::move(value)};
}

// A 1-D convolution with a kernel of one tap, stride 1 and no padding is a
// product: weight [cout, cin] times each sample's input [cin, width].
std::vector<Tensor> pointwiseConv(const OpContext& ctx, const Tensor& x, const Tensor& weight,
                                  const Tensor* biasTensor) {
  const auto xPerm = permArg(ctx, "mlrt.x_perm", x.rank());
  const View vx = viewOf(x, xPerm ? &*xPerm : nullptr);
  if (vx.shape.size() != 3) ctx.fail("conv supports 1-D and 2-D inputs, not rank " + std::to_string(vx.shape.size()));
  const std::int64_t batch = vx.shape[0], cin = vx.shape[1], width = vx.shape[2];
  const std::int64_t cout = weight.rank() == 3 ? weight.shape()[0] : 0;
  if (weight.rank() != 3 || weight.shape()[1] != cin || weight.shape()[2] != 1)
    ctx.fail("weight " + shapeString(weight.shape()) + " does not fit input " + shapeString(vx.shape) +
             " with 1 groups");
  std::vector<float> sx, sw, sb;
  const float* px = floatsOf(x, sx).data();
  const float* pw = floatsOf(weight, sw).data();
  const float* bias = nullptr;
  if (biasTensor) {
    if (biasTensor->count() != cout)
      ctx.fail("bias has " + std::to_string(biasTensor->count()) + " values for " + std::to_string(cout) + " channels");
    bias = floatsOf(*biasTensor, sb).data();
  }
  checkBlasSize(ctx, {x.count(), weight.count(), elementCount(ctx, {batch, cout, width})});
  ProductOutput result = productOutput(ctx, productType(x, weight), {batch}, cout, width, true, true);
  // The fusion gives an activation only to a result without transpose or residual.
  runProducts(
      ctx, result, cin, bias, true,
      [&](std::int64_t n) {
        return std::pair{Matrix{pw, cout, cin, cin, 1},
                         Matrix{px + n * vx.strides[0], cin, width, vx.strides[1], vx.strides[2]}};
      },
      packedFor(ctx, pw, cin, cout), nullptr, false, activationOf(ctx));
  return {withLateResidual(ctx, result.result.take())};
}

struct Geometry {
  std::int64_t inH, inW, outH, outW, kH, kW, sH, sW, dH, dW, padTop, padLeft;

  // The outputs [begin, end) of a row whose input column ow * s - pad + k * d
  // lies inside [0, in).
  static std::pair<std::int64_t, std::int64_t> inside(std::int64_t out, std::int64_t in, std::int64_t s,
                                                      std::int64_t pad, std::int64_t offset) {
    // ow * s + offset - pad >= 0  and  ow * s + offset - pad <= in - 1
    const std::int64_t low = pad - offset;
    const std::int64_t begin = low <= 0 ? 0 : (low + s - 1) / s;
    const std::int64_t high = in - 1 + pad - offset;
    const std::int64_t end = high < 0 ? 0 : std::min(out, high / s + 1);
    return {std::min(begin, end), end};
  }
};

// One filter per output channel, each over one input channel: output
// channel c (of `channels`) of a batch item from its input channel c /
// `perInput` (of channels / perInput), the output planes split across
// threads. Terms add up in kernel order, the bias last, as in a plain loop.
void depthwiseConv(const float* x, const float* w, const float* bias, float* y, std::int64_t planes,
                   std::int64_t channels, std::int64_t perInput, const Geometry& g,
                   std::optional<Activation> activation) {
  const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW, taps = g.kH * g.kW;
  const bool rows = g.kH == 1 && g.inH == 1 && g.outH == 1;
  parallelFor(planes, 2 * outPlane * taps, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> scratch(
        static_cast<std::size_t>(rows ? depthwiseScratch(g.inW, g.kW, g.sW, g.dW, g.padLeft, g.outW)
                                      : g.inH * g.sW * dealtLength(g.inW, g.kW, g.sW, g.dW, g.padLeft, g.outW)));
    // The input plane dealt out last: several output planes read one input
    // plane (a first layer over one channel) in turn.
    const float* dealtFrom = nullptr;
    for (std::int64_t c = begin; c < end; ++c) {
      const float* in = x + (c / channels * (channels / perInput) + c % channels / perInput) * inPlane;
      const float* filter = w + c % channels * taps;
      float* out = y + c * outPlane;
      if (rows) {
        depthwiseRow(in, g.inW, filter, g.kW, g.sW, g.dW, g.padLeft, out, g.outW, scratch.data());
      } else {
        if (in != dealtFrom) {
          dealPlane(in, g.inH, g.inW, g.kW, g.sW, g.dW, g.padLeft, g.outW, scratch.data());
          dealtFrom = in;
        }
        depthwisePlane(scratch.data(), g.inH, g.inW, filter, g.kH, g.kW, g.sH, g.sW, g.dH, g.dW, g.padTop, g.padLeft,
                       g.outH, g.outW, out);
      }
      // The bias, and a fused activation while the plane is in cache.
      if (activation)
        activateSpan(*activation, out, out, outPlane, nullptr, bias ? bias[c % channels] : 0.0f);
      else if (bias) {
        const float b = bias[c % channels];
        for (std::int64_t i = 0; i < outPlane; ++i) out[i] += b;
      }
    }
  });
}

// The im2col matrix of one group: row (c, kh, kw) holds, for every output
// position, the input value under that kernel tap (0 in the padding).
void im2col(const float* in, float* columns, std::int64_t channels, const Geometry& g) {
  const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW, taps = g.kH * g.kW;
  parallelFor(channels * taps, outPlane, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t c = r / taps, kh = r % taps / g.kW, kw = r % g.kW;
      float* col = columns + r * outPlane;
      const auto [first, last] = Geometry::inside(g.outW, g.inW, g.sW, g.padLeft, kw * g.dW);
      for (std::int64_t oh = 0; oh < g.outH; ++oh) {
        float* o = col + oh * g.outW;
        const std::int64_t ih = oh * g.sH - g.padTop + kh * g.dH;
        if (ih < 0 || ih >= g.inH) {
          std::fill(o, o + g.outW, 0.0f);
          continue;
        }
        const float* row = in + c * inPlane + ih * g.inW;
        const std::int64_t shift = kw * g.dW - g.padLeft;
        std::fill(o, o + first, 0.0f);
        for (std::int64_t ow = first; ow < last; ++ow) o[ow] = row[ow * g.sW + shift];
        std::fill(o + last, o + g.outW, 0.0f);
      }
    }
  });
}

// Row c of `out` ([rows x length]) set to values[c], for a product that then
// adds onto it.
void fillColumns(float* out, std::int64_t rows, std::int64_t length, const float* values) {
  parallelFor(rows, length, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) std::fill(out + r * length, out + (r + 1) * length, values[r]);
  });
}

// Convolution over [N, C, H, W] (1-D inputs are run with H = 1).

std::vector<Tensor> convOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& weight = ctx.tensor("weight");
  const std::size_t spatial = x.rank() >= 2 ? x.rank() - 2 : 0;
  if (spatial != 1 && spatial != 2) ctx.fail("conv supports 1-D and 2-D inputs, not rank " + std::to_string(x.rank()));
  if (weight.rank() != x.rank())
    ctx.fail("weight rank " + std::to_string(weight.rank()) + " does not match input rank " + std::to_string(x.rank()));
  // Fused with a transpose, a scale or an add at load time (only ever a
  // pointwise convolution).
  if (ctx.has("mlrt.x_perm") || ctx.has("mlrt.out_perm") || ctx.has("mlrt.alpha") || ctx.has("mlrt.residual") ||
      (ctx.has("mlrt.activation") && x.rank() == 3 && weight.rank() == 3 && weight.shape()[2] == 1 &&
       ctx.intArg("groups", 1) == 1))
    return pointwiseConv(ctx, x, weight, ctx.optional("bias"));
  const std::int64_t groups = ctx.intArg("groups", 1);
  const std::int64_t batch = x.shape()[0], cin = x.shape()[1];
  const std::int64_t cout = weight.shape()[0], cinG = weight.shape()[1];
  if (groups <= 0 || cin % groups != 0 || cout % groups != 0 || cinG != cin / groups)
    ctx.fail("weight " + shapeString(weight.shape()) + " does not fit input " + shapeString(x.shape()) + " with " +
             std::to_string(groups) + " groups");
  const std::int64_t coutG = cout / groups;
  const std::int64_t inH = spatial == 2 ? x.shape()[2] : 1, inW = x.shape().back();
  const std::int64_t kH = spatial == 2 ? weight.shape()[2] : 1, kW = weight.shape().back();
  auto strides = ctx.intsArg("strides", std::vector<std::int64_t>(spatial, 1));
  auto dilations = ctx.intsArg("dilations", std::vector<std::int64_t>(spatial, 1));
  if (strides.size() != spatial || dilations.size() != spatial)
    ctx.fail("strides and dilations need one entry per spatial dimension");
  for (auto v : strides)
    if (v <= 0 || v > kMaxElements) ctx.fail("strides must be positive");
  for (auto v : dilations)
    if (v <= 0 || v > kMaxElements) ctx.fail("dilations must be positive");
  const std::int64_t sH = spatial == 2 ? strides[0] : 1, sW = strides.back();
  const std::int64_t dH = spatial == 2 ? dilations[0] : 1, dW = dilations.back();
  const std::string padType = ctx.stringArg("pad_type", "valid");
  const std::int64_t ins[2] = {inH, inW}, ks[2] = {kH, kW}, ss[2] = {sH, sW}, ds[2] = {dH, dW};
  // The span a dilated kernel covers along a dimension.
  std::int64_t spans[2];
  for (std::size_t d = 0; d < 2; ++d) {
    const auto span = checkedMul(ks[d] - 1, ds[d]);
    if (ks[d] <= 0 || !span || *span >= kMaxElements) ctx.fail("the dilated kernel is too large");
    spans[d] = *span + 1;
  }
  std::int64_t padBegin[2] = {0, 0}, padEnd[2] = {0, 0};
  if (padType == "custom") {
    const auto pads = ctx.intsArg("pad");
    if (pads.size() != 2 * spatial) ctx.fail("pad needs two entries per spatial dimension");
    for (std::size_t i = 0; i < spatial; ++i) {
      const std::size_t d = spatial == 2 ? i : 1;
      padBegin[d] = pads[2 * i];
      padEnd[d] = pads[2 * i + 1];
      if (padBegin[d] < 0 || padEnd[d] < 0) ctx.fail("pad values must not be negative");
      if (padBegin[d] > kMaxElements || padEnd[d] > kMaxElements) ctx.fail("padding too large");
    }
  } else if (padType == "same" || padType == "same_lower") {
    for (std::size_t d = 2 - spatial; d < 2; ++d) {
      const std::int64_t out = (ins[d] + ss[d] - 1) / ss[d];
      // (out - 1) * s < in, so the sum stays below 2^50.
      const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * ss[d] + spans[d] - ins[d]);
      padBegin[d] = padType == "same" ? total / 2 : total - total / 2;
      padEnd[d] = total - padBegin[d];
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  // Sizes, pads and spans are below 2^48 each: their sums cannot overflow.
  const std::int64_t paddedH = inH + padBegin[0] + padEnd[0], paddedW = inW + padBegin[1] + padEnd[1];
  if (paddedH < spans[0] || paddedW < spans[1]) ctx.fail("the kernel is larger than the padded input");
  const std::int64_t outH = (paddedH - spans[0]) / sH + 1;
  const std::int64_t outW = (paddedW - spans[1]) / sW + 1;
  std::vector<float> sx, sw, sb;
  auto px = floatsOf(x, sx);
  auto pw = floatsOf(weight, sw);
  const Tensor* bias = ctx.optional("bias");
  std::span<const float> pb;
  if (bias) {
    if (bias->count() != cout)
      ctx.fail("bias has " + std::to_string(bias->count()) + " values for " + std::to_string(cout) + " channels");
    pb = floatsOf(*bias, sb);
  }
  Shape shape = {batch, cout};
  if (spatial == 2) shape.push_back(outH);
  shape.push_back(outW);
  elementCount(ctx, shape);
  const std::int64_t outPlane = outH * outW, inPlane = inH * inW, kernel = cinG * kH * kW;
  FloatResult result(productType(x, weight), shape);
  const Geometry geometry{inH, inW, outH, outW, kH, kW, sH, sW, dH, dW, padBegin[0], padBegin[1]};
  const auto activation = activationOf(ctx);
  // One input channel per group (a depthwise convolution, or a first layer
  // over one channel): each output plane from its input plane directly.
  if (cinG == 1) {
    depthwiseConv(px.data(), pw.data(), bias ? pb.data() : nullptr, result.data(), batch * cout, cout, coutG, geometry,
                  activation);
    return {result.take()};
  }
  // A 1x1 kernel at stride 1 without padding reads the input as it lies;
  // any other goes through im2col: one row per (input channel, kernel
  // position), one column per output position.
  const bool direct = kH == 1 && kW == 1 && sH == 1 && sW == 1 && outH == inH && outW == inW;
  checkBlasSize(ctx, {elementCount(ctx, {coutG, kernel}), elementCount(ctx, {kernel, outPlane}),
                      elementCount(ctx, {coutG, outPlane})});
  std::vector<float> columns(direct ? 0 : static_cast<std::size_t>(kernel * outPlane));
  const PackedMatrix* packed = groups == 1 ? packedFor(ctx, pw.data(), kernel, cout) : nullptr;
  for (std::int64_t n = 0; n < batch; ++n) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* in = px.data() + (n * cin + g * cinG) * inPlane;
      float* out = result.data() + (n * cout + g * coutG) * outPlane;
      const float* w = pw.data() + g * coutG * kernel;
      if (!direct) im2col(in, columns.data(), cinG, geometry);
      const float* right = direct ? in : columns.data();
      if (packed) {
        // outᵀ [outPlane x cout] = rightᵀ times the packed weightᵀ, the bias
        // (one per column of outᵀ) added as the sums are stored.
        packedGemm(outPlane, 1.0f, right, 1, outPlane, *packed, 0.0f, out, 1, outPlane, bias ? pb.data() : nullptr);
        continue;
      }
      if (bias) fillColumns(out, coutG, outPlane, pb.data() + g * coutG);
      gemm(false, false, static_cast<int>(coutG), static_cast<int>(outPlane), static_cast<int>(kernel), 1.0f, w,
           static_cast<int>(kernel), right, static_cast<int>(outPlane), bias ? 1.0f : 0.0f, out,
           static_cast<int>(outPlane));
    }
  }
  if (activation) activate(*activation, result.data(), batch * cout, outPlane, nullptr, false, 0);
  return {result.take()};
}

}  // namespace

void packConstantOperands(Operation& op, const std::vector<Tensor>& constants) {
  const GemmKernels& kernels = gemmKernels();
  // One pass, so that the early returns below read as before.
  for (bool once = true; once; once = false) {
    if (op.type != "linear" && op.type != "matmul" && op.type != "conv" && op.type != "lstm") continue;
    const auto argument = [&](std::string_view name) -> const Tensor* {
      for (const auto& [key, a] : op.arguments) {
        if (key != name) continue;
        if (a.kind == Argument::Kind::literal) return &a.literal;
        if (a.kind == Argument::Kind::variable && !constants[static_cast<std::size_t>(a.slot)].empty())
          return &constants[static_cast<std::size_t>(a.slot)];
        return nullptr;
      }
      return nullptr;
    };
    const auto isConstant = [&](std::string_view name) {
      const Tensor* t = argument(name);
      return t && t->isFloat() && t->count() > 0;
    };
    const auto flag = [&](std::string_view name) {
      const Tensor* t = argument(name);
      return t && !t->isString() && t->count() == 1 && t->scalarValue() != 0;
    };
    // B [k x n] with element (p, j) at data[p * rowStride + j * colStride].
    // Weights stored in half precision stay halves: half the memory and the
    // bytes a product reads, the same values.
    PackLayout layout{.halfWhereExact = true};
    const auto pack = [&](const Tensor& source, const float* data, std::int64_t k, std::int64_t n,
                          std::int64_t rowStride, std::int64_t colStride) {
      if (k <= 0 || n <= 0) return;
      PackLayout weight = layout;
      weight.panelPacked = [&source](const float* first, std::int64_t count) {
        releaseMappedPages(source, first, count);
      };
      // Made mutable (held as const) for Executable's retarget at load.
      op.packed.push_back(std::make_shared<PackedMatrix>(kernels, data, k, n, rowStride, colStride, weight));
      notePackedAtLoad(op.packed.back()->bytes());
      // The packed copy replaces the weights in memory; they stay readable.
      releaseMappedPages(source);
    };
    // weight [out, in...] read as its transpose: the kernel's B for x weightᵀ.
    const auto packWeight = [&](const Tensor& w) {
      const std::int64_t out = w.shape()[0], in = w.count() / out;
      pack(w, w.floatValues().data(), in, out, 1, in);
    };
    if (op.type == "lstm") {
      // Each gate's rows of the weights as the kernel's columns, for the
      // steps' matrix-vector products over whole panels of cells: each
      // panel's rows together, the four gates' panels of the same cells side
      // by side, so that the part of a step that takes a range of cells
      // streams one stretch of each weight.
      const Tensor* ih = argument("weight_ih");
      if (!ih || ih->rank() != 2 || ih->shape()[0] % 4 != 0 || ih->shape()[0] / 4 % kernels.panelWidth != 0) continue;
      layout.wholePanels = true;
      layout.interleavedParts = 4;
      for (const char* name : {"weight_ih", "weight_hh", "weight_ih_back", "weight_hh_back"})
        if (isConstant(name) && argument(name)->rank() == 2) packWeight(*argument(name));
      continue;
    }
    if (op.type == "linear") {
      if (isConstant("weight") && argument("weight")->rank() == 2) packWeight(*argument("weight"));
      continue;
    }
    if (op.type == "conv") {
      const Tensor* groups = argument("groups");
      const Tensor* w = argument("weight");
      // One input channel (per group) runs as a depthwise convolution.
      if (isConstant("weight") && w->rank() >= 3 && w->shape()[0] > 0 && w->shape()[1] > 1 &&
          (!groups || (!groups->isString() && groups->count() == 1 && groups->scalarValue() == 1)))
        packWeight(*w);
      continue;
    }
    // matmul: the constant one of its operands, without batch dimensions of
    // its own, as its view after the transposes fused into it.
    const bool xConstant = isConstant("x"), yConstant = isConstant("y");
    if (xConstant == yConstant) continue;
    const char* name = yConstant ? "y" : "x";
    const Tensor& t = *argument(name);
    std::optional<std::vector<std::int64_t>> perm;
    if (const Tensor* p = argument(yConstant ? "mlrt.y_perm" : "mlrt.x_perm")) {
      perm.emplace();
      for (auto v : p->asInts()) perm->push_back(v < 0 ? v + static_cast<std::int64_t>(t.rank()) : v);
      if (perm->size() != t.rank()) continue;
    }
    const View v = viewOf(t, perm ? &*perm : nullptr);
    const std::size_t r = v.shape.size();
    if (r < 2 || !std::all_of(v.shape.begin(), v.shape.end() - 2, [](std::int64_t d) { return d == 1; })) continue;
    Matrix m{t.floatValues().data(), v.shape[r - 2], v.shape[r - 1], v.strides[r - 2], v.strides[r - 1]};
    if (flag(yConstant ? "transpose_y" : "transpose_x")) m = m.transposed();
    if (yConstant)
      pack(t, m.data, m.rows, m.cols, m.rowStride, m.colStride);
    else
      pack(t, m.data, m.cols, m.rows, m.colStride, m.rowStride);  // op(x)ᵀ
  }
}

void registerLinearOps(KernelRegistry& r) {
  r["linear"] = {&linearOp, {"x", "weight"}};
  r["matmul"] = {&matmulOp, {"x", "y"}};
  r["conv"] = {&convOp, {"x", "weight"}};
}

}  // namespace mlrt::detail
