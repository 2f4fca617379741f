// The runtime's own products: the right operand packed into the panels the
// kernel reads (once at load for constant weights, per call otherwise), the
// left one read where it lies, the work split over the runtime's threads only
// as far as it pays.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "GemmKernels.hpp"
#include "support/function_ref.hpp"

namespace mlrt::detail {

// Rows of B a tile runs over at once: a panel's block (256 x 32 floats at
// AVX-512) stays in the first-level cache while the tiles of A pass it.
inline constexpr std::int64_t kPackedDepth = 256;

// Told of each stretch of B's source once packing has read the last of it.
using PanelPacked = std::function<void(const float* first, std::int64_t count)>;

// How a PackedMatrix lays out and holds B.
struct PackLayout {
  // Panels of half-precision values where every value of B is one exactly
  // (weights stored as fp16 and widened at load): half the storage and half
  // the bytes to read, the same products (the kernel widens them as it
  // reads). Any other B is held as floats.
  bool halfWhereExact = false;
  // Each panel's rows all together instead of block after block of
  // kPackedDepth rows: a matrix-vector product over a range of panels then
  // reads one stretch of memory from start to end.
  bool wholePanels = false;
  // B's columns as this many equal parts, each a whole number of panels,
  // whose panels take turns: panel g * parts + q holds part q's g-th panel
  // (an LSTM's four gates of a block of cells side by side).
  std::int64_t interleavedParts = 1;
  // Called, from the packing threads, with each stretch of B packed: a
  // panel where B is stored transposed (its columns then lie in one
  // stretch), a stripe of rows where B is stored by rows. A weight read in
  // place from its file lets go of its pages as it goes instead of holding
  // all of them until the end.
  PanelPacked panelPacked;
};

// B [k x n] in panels of kernels.panelWidth columns, in blocks of
// kPackedDepth rows (or one block, with wholePanels): block after block,
// each holding panel after panel, each its rows of `width` values B(p, c +
// 0 ... c + width - 1) from the panel's first column c (column(j)), zeros
// past n. A product that runs block by block reads the packed values in
// order.
// Thread safety: immutable once made; shared by concurrent predictions.
class PackedMatrix {
 public:
  // Element (p, j) of B at b[p * rowStride + j * colStride].
  PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n, std::int64_t rowStride,
               std::int64_t colStride, PackLayout layout = {});
  // As floats in the default layout, over storage the caller provides:
  // storageFloats(kernels, k, n) floats, 64-byte aligned.
  PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n, std::int64_t rowStride,
               std::int64_t colStride, float* storage);
  PackedMatrix(const PackedMatrix&) = delete;
  PackedMatrix& operator=(const PackedMatrix&) = delete;

  static std::int64_t storageFloats(const GemmKernels& kernels, std::int64_t k, std::int64_t n);

  const GemmKernels& kernels() const { return *kernels_; }
  std::int64_t k() const { return k_; }
  std::int64_t n() const { return n_; }
  std::int64_t panels() const { return panels_; }
  // True when the panels hold half-precision values (halfBlock), else floats (block).
  bool half() const { return half_; }
  bool wholePanels() const { return depth_ >= k_; }
  bool interleaved() const { return parts_ > 1; }
  // The first column of B that panel j holds.
  std::int64_t column(std::int64_t j) const {
    if (parts_ == 1) return j * kernels_->panelWidth;
    return (j % parts_) * partColumns_ + j / parts_ * kernels_->panelWidth;
  }
  // Panel j's rows from p0 (a multiple of kPackedDepth) to the end of its block.
  const float* block(std::int64_t j, std::int64_t p0) const {
    return reinterpret_cast<const float*>(data_ + offset(j, p0) * 4);
  }
  const std::uint16_t* halfBlock(std::int64_t j, std::int64_t p0) const {
    return reinterpret_cast<const std::uint16_t*>(data_ + offset(j, p0) * 2);
  }
  // Where panel j's rows from p0 start, and the bytes of `rows` of its rows.
  const char* address(std::int64_t j, std::int64_t p0) const { return data_ + offset(j, p0) * valueBytes(); }
  std::int64_t rowBytes(std::int64_t rows) const { return rows * kernels_->panelWidth * valueBytes(); }
  std::size_t bytes() const {
    return static_cast<std::size_t>(storageFloats(*kernels_, k_, n_)) * static_cast<std::size_t>(valueBytes());
  }
  // Whether every value is finite: asked the first time, then kept (the
  // tile unit's products take none other).
  bool finite() const;
  // The values it was packed from, to check that a call passes the same ones.
  const float* source() const { return source_; }
  // When a model loads: the tensor that stands for those values now lies at
  // `source` (see Executable.cpp).
  void retarget(const float* source) { source_ = source; }
  // The packed storage: at least k x n floats' worth of bytes (a tensor of
  // B's shape may stand over it), of which bytes() hold the panels.
  const float* storage() const { return reinterpret_cast<const float*>(data_); }

 private:
  // In values from the start.
  std::int64_t offset(std::int64_t j, std::int64_t p0) const {
    const std::int64_t width = kernels_->panelWidth;
    const std::int64_t start = p0 / depth_ * depth_;
    return start * panels_ * width + j * std::min(depth_, k_ - start) * width + (p0 - start) * width;
  }
  std::int64_t valueBytes() const { return half_ ? 2 : 4; }
  // Packs B as halves when every value is one exactly; false (nothing
  // usable packed) otherwise.
  bool packHalves(const float* b, std::int64_t rowStride, std::int64_t colStride, const PanelPacked& packed);
  void pack(const float* b, std::int64_t rowStride, std::int64_t colStride, const PanelPacked& packed = {});
  // Runs `block` (panel j, rows [p0, p1)) over every block of B on the
  // worker pool, a unit at a time: a panel, or, where B is stored by rows and
  // its source is handed over as it goes, a stripe of kStripeRows rows across
  // all panels (one stretch of the source, inside one block of depth). Each
  // unit's source stretch goes to `packed` once its blocks are done; `block`
  // returning false ends the unit's thread and hands nothing more over.
  static constexpr std::int64_t kStripeRows = 64;
  static_assert(kPackedDepth % kStripeRows == 0);
  void forEachBlock(const float* b, std::int64_t rowStride, std::int64_t colStride, std::int64_t costPerValue,
                    const PanelPacked& packed,
                    support::function_ref<bool(std::int64_t j, std::int64_t p0, std::int64_t p1)> block) const;
  // Rows [p0, p1) of panel j as floats, row after row.
  void packBlock(const float* b, std::int64_t rowStride, std::int64_t colStride, std::int64_t j, std::int64_t p0,
                 std::int64_t p1, float* out) const;
  void allocate();

  const GemmKernels* kernels_;
  std::int64_t k_, n_, panels_;
  std::int64_t depth_ = kPackedDepth;
  std::int64_t parts_ = 1, partColumns_ = 0;
  bool half_ = false;
  struct Free {
    Free() : bytes(0) {}
    explicit Free(std::size_t mapped) : bytes(mapped) {}
    std::size_t bytes;  // mapped when above 0, else from malloc
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> owned_;
  char* data_;
  const float* source_;
  mutable std::atomic<int> finite_{-1};  // 1 or 0 once known
};

// Storage for operands packed per call, 64-byte aligned, kept for the next
// call (one per thread).
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // At least `floats` floats; what it held before is gone when it grows.
  float* reserve(std::int64_t floats);

 private:
  float* data_ = nullptr;
  std::int64_t capacity_ = 0;
};

// The packed matrix among `packed` that was packed from `source` with k rows
// and n columns, or null.
const PackedMatrix* findPacked(const std::vector<std::shared_ptr<const PackedMatrix>>& packed, const float* source,
                               std::int64_t k, std::int64_t n);

// y[(j - j0) * width + q] += sum over p of x[p] * B(p, column(j) + q) for
// the panels j in [j0, j1) (all whole, within n), on the calling thread: a
// matrix-vector product over part of the panels, for kernels that split
// their work themselves.
void packedGemvAdd(const float* x, const PackedMatrix& b, std::int64_t j0, std::int64_t j1, float* y);

// Work on a stretch of a row of C once its sums are complete, while it is
// still in cache: `n` values from `row`.
using RowsDone = support::function_ref<void(float* row, std::int64_t n)>;

// A matrix [m x cols] in the kernel's tiles of rows, as a product copies A
// for its kernel: tile t (rows t * tileRows on, tileRows of them, fewer in
// the last) starts at t * tileRows * cols and holds its row r's value p at
// p * rowsInTile + r. A product can write its result this way for the next
// one to read as its A: the next product then needs no copy of it.
std::int64_t tiledRowsHeight();
// Value (i, p) of such a matrix.
std::int64_t tiledIndex(std::int64_t i, std::int64_t p, std::int64_t m, std::int64_t cols);
// Whether a product hands a matrix [m x cols] over in tiles of rows: one
// that a product copies whole. Longer ones go a band of rows at a time, each
// band's copy read again from the second-level cache, which reading them in
// place from memory would not be.
bool handsOverInTiles(std::int64_t m, std::int64_t cols);
// Rows [m x cols] (row i at a + i * rowStride, values at unit steps) into
// tiles at `out`, and back.
void toTiledRows(const float* a, std::int64_t m, std::int64_t cols, std::int64_t rowStride, float* out);
void fromTiledRows(const float* tiled, std::int64_t m, std::int64_t cols, float* out);

// Which operands of a product lie in tiles of rows (see tiledRowsHeight):
// their strides are then not read.
struct TiledRows {
  bool a = false;
  bool c = false;
};

// C = alpha * A B + bias + beta * C for A [m x k] with element (i, p) at
// a[i * aRowStride + p * aColStride] (one of the strides 1), B packed, C
// [m x n] with element (i, j) at c[i * cRowStride + j * cColStride] and
// bias[j] added to column j (null: none), each value then through silu when
// `silu` (x / (1 + e^-x); with beta 0, or C's rows at unit steps and n a
// multiple of the panel width), then `done` run over every row of C (its
// columns at unit steps only). Split over the runtime's threads when large
// enough; beta 0 never reads C. `tiled`: A or C in tiles of rows instead
// (C so only with beta 0 and without `done`).
void packedGemm(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
                const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
                const float* bias = nullptr, const RowsDone* done = nullptr, bool silu = false, TiledRows tiled = {});

// The same with B [k x n] unpacked (element (p, j) at b[p * bRowStride + j *
// bColStride]): packed first into storage of the calling thread.
void packingGemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t aRowStride,
                 std::int64_t aColStride, const float* b, std::int64_t bRowStride, std::int64_t bColStride, float beta,
                 float* c, std::int64_t cRowStride, std::int64_t cColStride);

}  // namespace mlrt::detail
