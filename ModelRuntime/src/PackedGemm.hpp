// The runtime's own products: the right operand packed into the panels the
// kernel reads (once at load for constant weights, per call otherwise), the
// left one read where it lies, the work split over the runtime's threads only
// as far as it pays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "GemmKernels.hpp"
#include "support/function_ref.hpp"

namespace mlrt::detail {

// Rows of B a tile runs over at once: a panel's block (256 x 32 floats at
// AVX-512) stays in the first-level cache while the tiles of A pass it.
inline constexpr std::int64_t kPackedDepth = 256;

// B [k x n] in panels of kernels.panelWidth columns, in blocks of
// kPackedDepth rows: block after block, each holding panel after panel, each
// its rows of `width` values B(p, j * width ... j * width + width - 1), zeros
// past n. A product that runs block by block reads the packed values in order.
// Thread safety: immutable once made; shared by concurrent predictions.
class PackedMatrix {
 public:
  // Element (p, j) of B at b[p * rowStride + j * colStride].
  PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n, std::int64_t rowStride,
               std::int64_t colStride);
  // Over storage the caller provides: storageFloats(kernels, k, n) floats, 64-byte aligned.
  PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n, std::int64_t rowStride,
               std::int64_t colStride, float* storage);
  PackedMatrix(const PackedMatrix&) = delete;
  PackedMatrix& operator=(const PackedMatrix&) = delete;

  static std::int64_t storageFloats(const GemmKernels& kernels, std::int64_t k, std::int64_t n);

  const GemmKernels& kernels() const { return *kernels_; }
  std::int64_t k() const { return k_; }
  std::int64_t n() const { return n_; }
  std::int64_t panels() const { return panels_; }
  // Panel j's rows from p0 (a multiple of kPackedDepth) to the end of its block.
  const float* block(std::int64_t j, std::int64_t p0) const { return data_ + offset(j, p0); }
  std::size_t bytes() const { return static_cast<std::size_t>(storageFloats(*kernels_, k_, n_)) * sizeof(float); }
  // The values it was packed from, to check that a call passes the same ones.
  const float* source() const { return source_; }
  // When a model loads: the tensor that stands for those values now lies at
  // `source` (see Executable.cpp).
  void retarget(const float* source) { source_ = source; }
  // The packed values, at least k x n floats.
  const float* storage() const { return data_; }

 private:
  std::int64_t offset(std::int64_t j, std::int64_t p0) const {
    const std::int64_t width = kernels_->panelWidth;
    return p0 * panels_ * width + j * std::min(kPackedDepth, k_ - p0) * width;
  }
  void pack(const float* b, std::int64_t rowStride, std::int64_t colStride);

  const GemmKernels* kernels_;
  std::int64_t k_, n_, panels_;
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> owned_;
  float* data_;
  const float* source_;
};

// The packed matrix among `packed` that was packed from `source` with k rows
// and n columns, or null.
const PackedMatrix* findPacked(const std::vector<std::shared_ptr<const PackedMatrix>>& packed, const float* source,
                               std::int64_t k, std::int64_t n);

// y[q] += sum over p of x[p] * B(p, j0 * width + q) for the columns of panels
// [j0, j1) (all whole, within n), on the calling thread: a matrix-vector
// product over part of the panels, for kernels that split their work
// themselves.
void packedGemvAdd(const float* x, const PackedMatrix& b, std::int64_t j0, std::int64_t j1, float* y);

// Work on a stretch of a row of C once its sums are complete, while it is
// still in cache: `n` values from `row`.
using RowsDone = support::function_ref<void(float* row, std::int64_t n)>;

// C = alpha * A B + bias + beta * C for A [m x k] with element (i, p) at
// a[i * aRowStride + p * aColStride] (one of the strides 1), B packed, C
// [m x n] with element (i, j) at c[i * cRowStride + j * cColStride] and
// bias[j] added to column j (null: none), each value then through silu when
// `silu` (x / (1 + e^-x); with beta 0, or C's rows at unit steps and n a
// multiple of the panel width), then `done` run over every row of C (its
// columns at unit steps only). Split over the runtime's threads when large
// enough; beta 0 never reads C.
void packedGemm(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
                const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
                const float* bias = nullptr, const RowsDone* done = nullptr, bool silu = false);

// The same with B [k x n] unpacked (element (p, j) at b[p * bRowStride + j *
// bColStride]): packed first into storage of the calling thread.
void packingGemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t aRowStride,
                 std::int64_t aColStride, const float* b, std::int64_t bRowStride, std::int64_t bColStride, float beta,
                 float* c, std::int64_t cRowStride, std::int64_t cColStride);

}  // namespace mlrt::detail
