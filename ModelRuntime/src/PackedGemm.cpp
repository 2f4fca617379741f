#include "PackedGemm.hpp"

#include <sys/mman.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MLRT_GEMM_X86 1
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Blas.hpp"
#include "GemmAmx.hpp"
#include "Parallel.hpp"
#include "mlrt/Float16.hpp"

namespace mlrt::detail {
namespace {

// A block of A's rows stays in cache for the next panel when A is short.
constexpr std::int64_t kDepth = kPackedDepth;
// Floats of an operand packed per call at most: the storage each thread
// keeps for it.
constexpr std::int64_t kScratchFloats = std::int64_t{1} << 20;
// Floats of A that stay in a core's second-level cache beside the sums of a
// group of panels.
constexpr std::int64_t kCachedRowsFloats = std::int64_t{256} << 10;
// Bytes of C that a group of panels fills at most.
constexpr std::int64_t kResultBytes = std::int64_t{256} << 10;
// Multiply-adds one part of a split product should have at least: below
// that, handing it to another thread costs about as much as it saves.
constexpr std::int64_t kPartWork = std::int64_t{1} << 19;
// Parts per thread: threads claim parts as they come free, so one that
// another process holds up, or that joined late, delays only a small part.
constexpr std::int64_t kPartsPerThread = 8;
// Parts per thread at least, where the product has as many tiles by panels.
constexpr std::int64_t kMinPartsPerThread = 4;
// Tiles of rows over one panel block from which its half-precision values
// are widened into a block of floats first.
constexpr std::int64_t kWidenTiles = 3;
// Tiles of rows from which a split product may give every part its own rows
// (and all panels) rather than its own panels (and all rows).
constexpr std::int64_t kRowSplitTiles = 8;

// Large blocks lie on huge-page boundaries and ask for huge pages: a product
// streams through megabytes of packed weights, and with small pages it
// misses the translation cache on every few kilobytes.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

float* allocateFloats(std::int64_t count) {
  const std::size_t bytes = (static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(float) + 63) / 64 * 64;
  const bool huge = bytes >= kHugePage;
  void* p = huge ? std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage)
                 : std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  if (huge) ::madvise(p, (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
  return static_cast<float*>(p);
}

}  // namespace

Scratch::~Scratch() { std::free(data_); }

float* Scratch::reserve(std::int64_t floats) {
  if (floats > capacity_) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    data_ = allocateFloats(floats);
    capacity_ = floats;
  }
  return data_;
}

namespace {

// out[p * ldo + r] = a[r * lda + p] (+ beta * out[p * ldo + r], beta 0 never
// reading out) for r < rows and p < k: rows side by side, as the kernel reads
// a copied tile (ldo = rows) or a packed panel (ldo = its width), or a tile's
// sums stored into C transposed. A line of each row at a time (16 values of
// k), four rows at a time through a 4 x 4 transpose: both sides move whole
// vectors, and every line written is filled at once.
void interleaveRows(const float* a, std::int64_t rows, std::int64_t k, std::int64_t lda, float* out, std::int64_t ldo,
                    float beta = 0.0f) {
  const auto put = [&](float* o, float v) { *o = beta == 0.0f ? v : v + beta * *o; };
  std::int64_t p0 = 0;
#if defined(__SSE2__)
  const std::int64_t grouped = rows / 4 * 4;
  const __m128 scale = _mm_set1_ps(beta);
  for (; p0 + 16 <= k; p0 += 16) {
    for (std::int64_t r0 = 0; r0 < grouped; r0 += 4) {
      const float* in = a + r0 * lda + p0;
      float* o = out + p0 * ldo + r0;
      for (std::int64_t q = 0; q < 16; q += 4) {
        __m128 x[4] = {_mm_loadu_ps(in + q), _mm_loadu_ps(in + lda + q), _mm_loadu_ps(in + 2 * lda + q),
                       _mm_loadu_ps(in + 3 * lda + q)};
        _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
        for (int h = 0; h < 4; ++h) {
          float* to = o + (q + h) * ldo;
          _mm_storeu_ps(to, beta == 0.0f ? x[h] : _mm_add_ps(x[h], _mm_mul_ps(scale, _mm_loadu_ps(to))));
        }
      }
    }
    for (std::int64_t r = grouped; r < rows; ++r)
      for (std::int64_t q = 0; q < 16; ++q) put(out + (p0 + q) * ldo + r, a[r * lda + p0 + q]);
  }
#endif
  for (std::int64_t p = p0; p < k; ++p)
    for (std::int64_t r = 0; r < rows; ++r) put(out + p * ldo + r, a[r * lda + p]);
}

// out = in as halves, for `count` values; true when every one is a half
// exactly (else out holds what it holds).
bool toHalvesExactlyScalar(const float* in, std::uint16_t* out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    out[i] = floatToHalf(in[i]);
    const float back = halfToFloat(out[i]);
    if (std::memcmp(&back, in + i, sizeof back) != 0) return false;
  }
  return true;
}

#ifdef MLRT_GEMM_X86
__attribute__((target("avx2,f16c"))) bool toHalvesExactlyF16c(const float* in, std::uint16_t* out, std::int64_t count) {
  __m256i differ = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    const __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_castps_si256(x), _mm256_castps_si256(_mm256_cvtph_ps(h))));
  }
  return _mm256_testz_si256(differ, differ) && toHalvesExactlyScalar(in + i, out + i, count - i);
}
#endif

bool toHalvesExactly(const float* in, std::uint16_t* out, std::int64_t count) {
#ifdef MLRT_GEMM_X86
  static const bool f16c = cpuRunsAvx2Kernels();
  if (f16c) return toHalvesExactlyF16c(in, out, count);
#endif
  return toHalvesExactlyScalar(in, out, count);
}

// Groups of tiles by groups of panels for a split product: the parts'
// rounds times the largest part (the slowest thread's time, in tile-panel
// steps) as short as can be, and at that the least read in all (each group
// of rows reads all of B's panels in its group, each group of panels all of
// A's rows in its group). At most `maxParts` parts, at least `minParts`
// where there are as many steps.
struct Grid {
  std::int64_t tileParts = 1, panelParts = 1;
};

Grid chooseGrid(std::int64_t tiles, std::int64_t panels, std::int64_t maxParts, std::int64_t minParts,
                std::int64_t threads, std::int64_t maxTileParts, std::int64_t maxPanelParts, double aFloats,
                double bFloats) {
  Grid best;
  std::int64_t bestTime = std::numeric_limits<std::int64_t>::max();
  double bestRead = 0;
  minParts = std::min({minParts, maxParts, std::min(tiles, maxTileParts) * std::min(panels, maxPanelParts)});
  for (std::int64_t tp = 1; tp <= std::min(tiles, maxTileParts); ++tp) {
    for (std::int64_t pp = 1; pp <= std::min(panels, maxPanelParts) && tp * pp <= maxParts; ++pp) {
      if (tp * pp < minParts) continue;
      const std::int64_t rounds = (tp * pp + threads - 1) / threads;
      const std::int64_t largest = ((tiles + tp - 1) / tp) * ((panels + pp - 1) / pp);
      const std::int64_t time = rounds * largest;
      const double read = static_cast<double>(tp) * bFloats + static_cast<double>(pp) * aFloats;
      if (time < bestTime || (time == bestTime && read < bestRead)) {
        best = {tp, pp};
        bestTime = time;
        bestRead = read;
      }
    }
  }
  return best;
}

}  // namespace

void PackedMatrix::Free::operator()(char* p) const {
  if (bytes > 0)
    ::munmap(p, bytes);
  else
    std::free(p);
}

std::int64_t PackedMatrix::storageFloats(const GemmKernels& kernels, std::int64_t k, std::int64_t n) {
  const std::int64_t width = kernels.panelWidth;
  return (n + width - 1) / width * width * k;
}

PackedMatrix::PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n,
                           std::int64_t rowStride, std::int64_t colStride, PackLayout layout)
    : kernels_(&kernels),
      k_(k),
      n_(n),
      panels_((n + kernels.panelWidth - 1) / kernels.panelWidth),
      depth_(layout.wholePanels ? std::max<std::int64_t>(k, 1) : kPackedDepth),
      data_(nullptr),
      source_(b) {
  const std::int64_t width = kernels.panelWidth;
  if (layout.interleavedParts > 1) {
    if (n % layout.interleavedParts != 0 || n / layout.interleavedParts % width != 0)
      throw std::logic_error("PackedMatrix: interleaved parts must be whole panels");
    parts_ = layout.interleavedParts;
    partColumns_ = n / parts_;
  }
  if (layout.halfWhereExact) {
    half_ = true;
    allocate();
    if (packHalves(b, rowStride, colStride, layout.panelPacked)) return;
    half_ = false;
    owned_.reset();
  }
  allocate();
  pack(b, rowStride, colStride, layout.panelPacked);
}

PackedMatrix::PackedMatrix(const GemmKernels& kernels, const float* b, std::int64_t k, std::int64_t n,
                           std::int64_t rowStride, std::int64_t colStride, float* storage)
    : kernels_(&kernels),
      k_(k),
      n_(n),
      panels_((n + kernels.panelWidth - 1) / kernels.panelWidth),
      data_(reinterpret_cast<char*>(storage)),
      source_(b) {
  pack(b, rowStride, colStride);
}

bool PackedMatrix::finite() const {
  const int known = finite_.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  // An exponent of all ones in any value, padding included (zeros).
  std::atomic<bool> all{true};
  const std::int64_t words = static_cast<std::int64_t>(bytes() / sizeof(std::uint32_t));
  parallelFor(words, 2, [&](std::int64_t begin, std::int64_t end) {
    const auto* w = reinterpret_cast<const std::uint32_t*>(data_);
    bool some = false;
    for (std::int64_t i = begin; i < end; ++i)
      some |= half_ ? (w[i] & 0x7c00u) == 0x7c00u || (w[i] & 0x7c000000u) == 0x7c000000u
                    : (w[i] & 0x7f800000u) == 0x7f800000u;
    if (some) all.store(false, std::memory_order_relaxed);
  });
  finite_.store(all.load() ? 1 : 0, std::memory_order_release);
  return all.load();
}

// The storage spans k x n floats at least, whatever the panels take: a
// tensor of B's shape may stand over it (see Executable.cpp), and its bytes
// past the panels are never written, so a large one, mapped, costs no
// memory there.
void PackedMatrix::allocate() {
  const std::size_t used = bytes();
  const std::size_t span = std::max(used, static_cast<std::size_t>(std::max<std::int64_t>(k_ * n_, 1)) * sizeof(float));
  if (span < kHugePage) {
    char* p = static_cast<char*>(std::aligned_alloc(64, (span + 63) / 64 * 64));
    if (!p) throw std::bad_alloc();
    owned_ = std::unique_ptr<char, Free>(p, Free());
    data_ = p;
    return;
  }
  // On a huge-page boundary, asking for huge pages (see allocateFloats).
  const std::size_t mapped = (span + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  char* start = static_cast<char*>(region);
  char* aligned = start + (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t kept = (span + kHugePage - 1) / kHugePage * kHugePage;
  if (char* end = aligned + kept; end < start + mapped) ::munmap(end, static_cast<std::size_t>(start + mapped - end));
  ::madvise(aligned, kept, MADV_HUGEPAGE);
  owned_ = std::unique_ptr<char, Free>(aligned, Free(kept));
  data_ = aligned;
}

void PackedMatrix::packBlock(const float* b, std::int64_t rowStride, std::int64_t colStride, std::int64_t j,
                             std::int64_t p0, std::int64_t p1, float* __restrict out) const {
  const std::int64_t width = kernels_->panelWidth;
  const std::int64_t first = column(j), columns = std::min(width, n_ - first);
  if (colStride == 1) {
    for (std::int64_t p = p0; p < p1; ++p) {
      std::memcpy(out + (p - p0) * width, b + p * rowStride + first, static_cast<std::size_t>(columns) * sizeof(float));
      std::fill(out + (p - p0) * width + columns, out + (p - p0 + 1) * width, 0.0f);
    }
    return;
  }
  if (rowStride == 1) {
    // Bᵀ stored: each column of B lies at unit steps, a transpose.
    interleaveRows(b + first * colStride + p0, columns, p1 - p0, colStride, out, width);
  } else {
    for (std::int64_t c = 0; c < columns; ++c) {
      const float* __restrict in = b + (first + c) * colStride;
      for (std::int64_t p = p0; p < p1; ++p) out[(p - p0) * width + c] = in[p * rowStride];
    }
  }
  if (columns < width)
    for (std::int64_t p = p0; p < p1; ++p)
      std::fill(out + (p - p0) * width + columns, out + (p - p0 + 1) * width, 0.0f);
}

void PackedMatrix::forEachBlock(const float* b, std::int64_t rowStride, std::int64_t colStride,
                                std::int64_t costPerValue, const PanelPacked& packed,
                                support::function_ref<bool(std::int64_t, std::int64_t, std::int64_t)> block) const {
  const std::int64_t width = kernels_->panelWidth;
  if (packed && colStride == 1 && rowStride >= n_) {
    parallelFor((k_ + kStripeRows - 1) / kStripeRows, costPerValue * kStripeRows * n_,
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t s = begin; s < end; ++s) {
                    const std::int64_t r0 = s * kStripeRows, r1 = std::min(k_, r0 + kStripeRows);
                    for (std::int64_t j = 0; j < panels_; ++j)
                      if (!block(j, r0, r1)) return;
                    packed(b + r0 * rowStride, (r1 - r0 - 1) * rowStride + n_);
                  }
                });
    return;
  }
  parallelFor(panels_, costPerValue * k_ * width, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j)
      for (std::int64_t p0 = 0; p0 < k_; p0 += kDepth)
        if (!block(j, p0, std::min(k_, p0 + kDepth))) return;
    // B stored transposed: a panel's columns lie in one stretch.
    if (packed && rowStride == 1)
      for (std::int64_t j = begin; j < end; ++j)
        packed(b + column(j) * colStride, std::min(width, n_ - column(j)) * colStride);
  });
}

void PackedMatrix::pack(const float* b, std::int64_t rowStride, std::int64_t colStride, const PanelPacked& packed) {
  forEachBlock(b, rowStride, colStride, 2, packed, [&](std::int64_t j, std::int64_t p0, std::int64_t p1) {
    packBlock(b, rowStride, colStride, j, p0, p1, reinterpret_cast<float*>(data_) + offset(j, p0));
    return true;
  });
}

bool PackedMatrix::packHalves(const float* b, std::int64_t rowStride, std::int64_t colStride,
                              const PanelPacked& packed) {
  const std::int64_t width = kernels_->panelWidth;
  std::atomic<bool> exact{true};
  // Pages handed over come back from the file should the floats' pass read them.
  forEachBlock(b, rowStride, colStride, 4, packed, [&](std::int64_t j, std::int64_t p0, std::int64_t p1) {
    if (!exact.load(std::memory_order_relaxed)) return false;
    alignas(64) float block[kDepth * 32];
    packBlock(b, rowStride, colStride, j, p0, p1, block);
    if (toHalvesExactly(block, reinterpret_cast<std::uint16_t*>(data_) + offset(j, p0), (p1 - p0) * width)) return true;
    exact.store(false, std::memory_order_relaxed);
    return false;
  });
  return exact.load();
}

const PackedMatrix* findPacked(const std::vector<std::shared_ptr<const PackedMatrix>>& packed, const float* source,
                               std::int64_t k, std::int64_t n) {
  for (const auto& p : packed)
    if (p->source() == source && p->k() == k && p->n() == n) return p.get();
  return nullptr;
}

void packedGemvAdd(const float* x, const PackedMatrix& b, std::int64_t j0, std::int64_t j1, float* y) {
  const GemmKernels& kernels = b.kernels();
  const std::int64_t width = kernels.panelWidth, k = b.k();
  // Whole panels go one after another, each in one pass over its rows.
  const std::int64_t depth = b.wholePanels() ? k : kDepth;
  const auto panel = [&](std::int64_t j, std::int64_t p0) {
    float* sums = y + (j - j0) * width;
    const std::int64_t kc = std::min(depth, k - p0);
    if (b.half())
      kernels.tileHalf(1, kc, x + p0, 0, true, b.halfBlock(j, p0), sums, width, 1.0f, 1.0f, nullptr, sums, width,
                       nullptr, 0);
    else
      kernels.tile(1, kc, x + p0, 0, true, b.block(j, p0), sums, width, 1.0f, 1.0f, nullptr, sums, width, nullptr, 0);
  };
  if (b.wholePanels()) {
    for (std::int64_t j = j0; j < j1; ++j) panel(j, 0);
    return;
  }
  for (std::int64_t p0 = 0; p0 < k; p0 += kDepth)
    for (std::int64_t j = j0; j < j1; ++j) panel(j, p0);
}

namespace {

// How a product over `m` rows splits over `threads` threads: parts of at
// least kPartWork multiply-adds, a few per thread, on a grid of groups of
// tiles by groups of panels.
struct Split {
  std::int64_t parts = 1;
  bool splitRows = false;
  Grid grid;
  // Parts run whole, then the last round's parts, run in halves.
  std::int64_t kept = 1, halved = 0;
  std::int64_t items() const { return kept + 2 * halved; }
};

Split splitFor(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t tileRows, std::int64_t panels, bool direct,
               std::int64_t threads, bool halveLastRound) {
  const std::int64_t tiles = (m + tileRows - 1) / tileRows;
  Split split;
  if (threads > 1)
    split.parts = std::clamp<std::int64_t>(m * n / std::max<std::int64_t>(1, kPartWork / k), 1,
                                           std::min(kPartsPerThread * threads, tiles * panels));
  // A part reads the rows of A and the panels of B it multiplies, and a
  // network's weights come from the shared cache product after product: the
  // split follows what the parts read in all. With more rows than columns
  // each part takes whole tiles and copies its own rows of A; otherwise the
  // parts take a grid over one shared copy of A. C written transposed takes
  // the panels' split: parts with rows side by side would share the cache
  // lines where their rows meet, in every column.
  split.splitRows = split.parts > 1 && tiles >= kRowSplitTiles && direct && m > n;
  if (split.parts == 1) return split;
  // Split by rows each part takes whole tiles of rows; otherwise a grid,
  // each part reading its rows of the shared copy of A and its panels of B.
  // C written transposed is split by panels while there are enough. Parts
  // of equal size in whole rounds over the threads: none idles while
  // another finishes the last round.
  split.grid = chooseGrid(
      tiles, panels, split.parts, std::min(split.parts, kMinPartsPerThread * threads), threads,
      split.splitRows ? tiles : (direct ? tiles : std::max<std::int64_t>(1, (split.parts + panels - 1) / panels)),
      split.splitRows ? 1 : panels, static_cast<double>(m * k), static_cast<double>(k * n));
  // The last round's parts go in halves (by panels where they have two,
  // else by tiles): a thread that another process held up, or that joined
  // late, then keeps the others waiting for half a part at most.
  const std::int64_t equal = split.grid.tileParts * split.grid.panelParts;
  split.halved = halveLastRound ? std::min(equal, threads) : 0;
  split.kept = equal - split.halved;
  return split;
}

// A product over rows of A as `split` gives it: the copy of A its parts
// share, and each part (item) of the split.
class RowsProduct {
 public:
  RowsProduct(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
              const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
              const float* bias, const RowsDone* done, bool silu, const Split& split, Scratch& copyStorage,
              TiledRows tiled)
      : m(m),
        alpha(alpha),
        a(a),
        aRowStride(aRowStride),
        aColStride(aColStride),
        b(b),
        beta(beta),
        c(c),
        cRowStride(cRowStride),
        cColStride(cColStride),
        bias(bias),
        done(done),
        silu(silu),
        split(split),
        aTiled(tiled.a),
        cTiled(tiled.c) {
    // Rows of A read side by side lie a whole row apart, often a multiple of
    // the page size: in the first-level cache they compete for the same few
    // lines. A stored column-major gives each step of a tile its own line or
    // two, a whole column apart. Read by many panels, A is copied first, each
    // tile's rows interleaved (column-major within the tile), so that a tile
    // streams through consecutive lines; by one or two panels, the copy would
    // move A as often as the product reads it.
    //
    // A copied for every part, tile t at t * tileRows * k. A split product's
    // parts make it themselves, before their first block, each the ranges of
    // tiles among its rows that no other part has taken: the threads that join
    // for the product then need no second wake-up for the copy. A part never
    // waits for another's range: until that is copied, it reads those rows
    // where they lie. A handed over in tiles is read as it is.
    if (!aTiled && copied && !split.splitRows && m * k <= kScratchFloats) {
      sharedCopy = copyStorage.reserve(tiles * tileRows * k);
      if (split.parts == 1) {
        PackTimer timer;
        copyTiles(0, tiles, sharedCopy);
      } else {
        rangeTiles = (tiles + std::min(tiles, split.parts) - 1) / std::min(tiles, split.parts);
        copyState.reset(new std::atomic<int>[static_cast<std::size_t>((tiles + rangeTiles - 1) / rangeTiles)]());
      }
    }
  }

  // Parts to run: one when unsplit.
  std::int64_t items() const { return split.items(); }

  // Runs part `q` of items(): all of the product when unsplit.
  void item(std::int64_t q) {
    if (split.parts == 1) return block(0, tiles, 0, panels);
    const std::int64_t kept = split.kept, panelParts = split.grid.panelParts, tileParts = split.grid.tileParts;
    const std::int64_t part = q < kept ? q : kept + (q - kept) / 2;
    const std::int64_t jp = part % panelParts, tp = part / panelParts;
    std::int64_t t0 = tiles * tp / tileParts, t1 = tiles * (tp + 1) / tileParts;
    std::int64_t j0 = panels * jp / panelParts, j1 = panels * (jp + 1) / panelParts;
    if (q >= kept) {
      const bool second = (q - kept) % 2 == 1;
      if (j1 - j0 >= 2) {
        const std::int64_t middle = (j0 + j1) / 2;
        (second ? j0 : j1) = middle;
      } else if (t1 - t0 >= 2) {
        const std::int64_t middle = (t0 + t1) / 2;
        (second ? t0 : t1) = middle;
      } else if (second) {
        return;
      }
    }
    if (copyState) copyFreeRanges(t0, t1, jp);
    block(t0, t1, j0, j1);
  }

 private:
  void copyTiles(std::int64_t t0, std::int64_t t1, float* copy) const {
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t i = t * tileRows;
      const std::int64_t rows = std::min(tileRows, m - i);
      float* out = copy + (t - t0) * tileRows * k;
      if (!rowMajor) {
        // A tile's values of one step lie side by side: a few vectors, not
        // worth a call each.
        for (std::int64_t p = 0; p < k; ++p) {
          const float* __restrict from = a + p * lda + i;
          float* __restrict to = out + p * rows;
          for (std::int64_t r = 0; r < rows; ++r) to[r] = from[r];
        }
        continue;
      }
      interleaveRows(a + i * aRowStride, rows, k, aRowStride, out, rows);
    }
  }

  // Copies the free ranges among tiles [t0, t1), from the one at `from`
  // (parts that start at once on the same rows then take different ranges).
  void copyFreeRanges(std::int64_t t0, std::int64_t t1, std::int64_t from) {
    const std::int64_t r0 = t0 / rangeTiles, count = (t1 - 1) / rangeTiles - r0 + 1;
    for (std::int64_t q = 0; q < count; ++q) {
      const std::int64_t r = r0 + (from + q) % count;
      int expected = 0;
      if (copyState[r].load(std::memory_order_relaxed) != 0 ||
          !copyState[r].compare_exchange_strong(expected, 1, std::memory_order_acquire))
        continue;
      PackTimer timer;
      const std::int64_t c0 = r * rangeTiles, c1 = std::min(tiles, c0 + rangeTiles);
      copyTiles(c0, c1, sharedCopy + c0 * tileRows * k);
      copyState[r].store(2, std::memory_order_release);
    }
  }

  // The kernel over panel j's block of depth from p0, whichever way B holds
  // its values; `widened`: that block widened into floats, or null, and
  // `keep`: the block to widen it into while the tile reads it.
  void kernel(bool last, int rows, std::int64_t depth, const float* at, std::int64_t step, bool rowsApart,
              std::int64_t j, std::int64_t p0, const float* widened, float* keep, float* out, std::int64_t ldo,
              float inScale, const float* panelBias, const float* in, std::int64_t ldi, const char* fetch,
              std::int64_t fetchLines) const {
    if (keep)
      (last ? lastTileKeep : kernels.tileHalfKeep)(rows, depth, at, step, rowsApart, b.halfBlock(j, p0), keep, out, ldo,
                                                   alpha, inScale, panelBias, in, ldi, fetch, fetchLines);
    else if (widened)
      (last ? lastTile : kernels.tile)(rows, depth, at, step, rowsApart, widened, out, ldo, alpha, inScale, panelBias,
                                       in, ldi, fetch, fetchLines);
    else if (b.half())
      (last ? lastTileHalf : kernels.tileHalf)(rows, depth, at, step, rowsApart, b.halfBlock(j, p0), out, ldo, alpha,
                                               inScale, panelBias, in, ldi, fetch, fetchLines);
    else
      (last ? lastTile : kernels.tile)(rows, depth, at, step, rowsApart, b.block(j, p0), out, ldo, alpha, inScale,
                                       panelBias, in, ldi, fetch, fetchLines);
  }

  // Tiles [t0, t1) times panels [j0, j1).
  void block(std::int64_t t0, std::int64_t t1, std::int64_t j0, std::int64_t j1) {
    alignas(64) float scratch[16 * 32];
    alignas(64) float widenedBlock[kDepth * 32];
    // The copied tiles: tile t at tiles + t * tileStride.
    // A's tiles as the kernel reads them, when all of A has them: handed
    // over, or copied by the parts.
    const float* copiedTiles = aTiled ? a : sharedCopy;
    std::int64_t tileStride = copiedTiles ? tileRows * k : 0;
    if (!aTiled && copied && split.splitRows && (t1 - t0) * tileRows * k <= kScratchFloats) {
      PackTimer timer;
      thread_local Scratch ownRows;
      float* copy = ownRows.reserve((t1 - t0) * tileRows * k);
      copyTiles(t0, t1, copy);
      copiedTiles = copy - t0 * tileRows * k;
      tileStride = tileRows * k;
    }
    // Panels in groups whose columns of C stay in the second-level cache
    // while the blocks of depth pass.
    const std::int64_t partRows = std::min(m, t1 * tileRows) - t0 * tileRows;
    const std::int64_t group =
        std::max<std::int64_t>(1, kResultBytes / (partRows * width * std::int64_t{sizeof(float)}));
    // Over more than one block of depth, the sums so far stay in a block of
    // their own, tile after tile in panel order, and only the last block of
    // depth writes C: C's rows lie a whole row apart, often a multiple of the
    // page size, and the tiles' rows would compete for the same few sets of
    // both caches on every block of depth.
    float* partial = nullptr;
    if (k > kDepth) {
      thread_local Scratch partialSums;
      partial = partialSums.reserve((t1 - t0) * tileRows * std::min(group, j1 - j0) * width);
    }
    // Halves that several tiles read are widened once, by the first tile
    // over the block as it reads them, into a block of floats that stays in
    // the first-level cache for the others (a pass of its own waited on the
    // second-level cache); a tile or two read them as halves (a widening
    // each step costs a tile about a tenth; for one row only the bytes read
    // count).
    const bool widening = b.half() && t1 - t0 >= kWidenTiles;
    for (std::int64_t g0 = j0; g0 < j1; g0 += group) {
      const std::int64_t groupEnd = std::min(j1, g0 + group);
      for (std::int64_t p0 = 0; p0 < k; p0 += kDepth) {
        const std::int64_t depth = std::min(kDepth, k - p0);
        const bool firstDepth = p0 == 0, lastDepth = p0 + kDepth >= k;
        // The bias joins with the first block of depth.
        const float* blockBias = firstDepth ? bias : nullptr;
        for (std::int64_t j = g0; j < groupEnd; ++j) {
          const std::int64_t first = b.column(j), columns = std::min(width, n - first);
          const float* widened = widening ? widenedBlock : nullptr;
          // While its tiles pass this panel's block, the block that comes
          // next (the next panel's, or the group's first at the next depth or
          // in the next group) comes into the second-level cache, a share
          // with each tile: the first tile over a block no longer waits for
          // it.
          std::int64_t nextPanel = -1, nextDepth = 0;
          if (j + 1 < groupEnd) {
            nextPanel = j + 1;
            nextDepth = p0;
          } else if (p0 + kDepth < k) {
            nextPanel = g0;
            nextDepth = p0 + kDepth;
          } else if (groupEnd < j1) {
            nextPanel = groupEnd;
          }
          const char* nextBlock = nextPanel >= 0 ? b.address(nextPanel, nextDepth) : nullptr;
          const std::int64_t blockLines = nextBlock ? b.rowBytes(std::min(kDepth, k - nextDepth)) / 64 : 0;
          const std::int64_t share = (blockLines + (t1 - t0) - 1) / (t1 - t0);
          // Whole tiles of C with rows at unit steps take the sums directly.
          const bool whole = direct && columns == width;
          // The kernel reads a whole panel's bias: past n, zeros.
          alignas(64) float lastBias[32];
          const float* panelBias = blockBias ? blockBias + first : nullptr;
          if (panelBias && columns < width) {
            std::fill(std::copy(panelBias, panelBias + columns, lastBias), lastBias + width, 0.0f);
            panelBias = lastBias;
          }
          for (std::int64_t t = t0; t < t1; ++t) {
            const std::int64_t from = std::min(blockLines, (t - t0) * share);
            const char* fetch = nextBlock ? nextBlock + from * 64 : nullptr;
            const std::int64_t fetchLines = std::min(blockLines, from + share) - from;
            const std::int64_t i = t * tileRows;
            const int rows = static_cast<int>(std::min(tileRows, m - i));
            // A tile another part is still copying is read where it lies.
            const bool packedTile =
                tileStride && (!copyState || copyState[t / rangeTiles].load(std::memory_order_acquire) == 2);
            const float* at =
                packedTile ? copiedTiles + t * tileStride + p0 * rows : a + i * aRowStride + p0 * aColStride;
            const std::int64_t step = packedTile ? rows : lda;
            const bool rowsApart = rowMajor && !packedTile;
            // The first tile over a block of halves widens it for the others.
            float* keep = widening && t == t0 ? widenedBlock : nullptr;
            float* cTile = cTiled ? c + i * n + first * rows : c + i * cRowStride + first * cColStride;
            float* sums = partial ? partial + ((j - g0) * (t1 - t0) + (t - t0)) * tileRows * width : nullptr;
            // What this block of depth adds to: C (times beta) at the first,
            // the sums so far after it.
            const float* in = firstDepth ? (whole ? cTile : nullptr) : sums;
            const std::int64_t ldi = firstDepth ? cRowStride : width;
            const float inScale = firstDepth ? (whole ? beta : 0.0f) : 1.0f;
            if (!lastDepth) {
              kernel(false, rows, depth, at, step, rowsApart, j, p0, widened, keep, sums, width, inScale, panelBias, in,
                     ldi, fetch, fetchLines);
              continue;
            }
            if (whole) {
              kernel(true, rows, depth, at, step, rowsApart, j, p0, widened, keep, cTile, cRowStride, inScale,
                     panelBias, in, ldi, fetch, fetchLines);
              continue;
            }
            kernel(true, rows, depth, at, step, rowsApart, j, p0, widened, keep, scratch, width, inScale, panelBias, in,
                   ldi, fetch, fetchLines);
            // C in tiles, transposed or past its last column: the tile's sums
            // go over from the scratch tile (with C's own share, beta, added
            // there where C is rows).
            if (cTiled) {
              interleaveRows(scratch, rows, columns, width, cTile, rows);
              continue;
            }
            if (cRowStride == 1) {
              // C transposed: each column's rows lie side by side.
              interleaveRows(scratch, rows, columns, width, cTile, cColStride, beta);
              continue;
            }
            for (int r = 0; r < rows; ++r) {
              float* out = cTile + r * cRowStride;
              const float* sum = scratch + r * width;
              if (cColStride == 1 && beta == 0.0f) {
                std::memcpy(out, sum, static_cast<std::size_t>(columns) * sizeof(float));
                continue;
              }
              for (std::int64_t q = 0; q < columns; ++q) {
                float& v = out[q * cColStride];
                v = beta == 0.0f ? sum[q] : sum[q] + beta * v;
              }
            }
          }
        }
      }
      // The group's columns of C are complete and still in the second-level cache.
      if (done && !b.interleaved()) {
        const std::int64_t first = g0 * width, columns = std::min(n, groupEnd * width) - first;
        for (std::int64_t i = t0 * tileRows; i < std::min(m, t1 * tileRows); ++i)
          (*done)(c + i * cRowStride + first, columns);
      } else if (done) {
        for (std::int64_t j = g0; j < groupEnd; ++j)
          for (std::int64_t i = t0 * tileRows; i < std::min(m, t1 * tileRows); ++i)
            (*done)(c + i * cRowStride + b.column(j), std::min(width, n - b.column(j)));
      }
    }
  }

  const std::int64_t m;
  const float alpha;
  const float* const a;
  const std::int64_t aRowStride, aColStride;
  const PackedMatrix& b;
  const float beta;
  float* const c;
  const std::int64_t cRowStride, cColStride;
  const float* const bias;
  const RowsDone* const done;
  const bool silu;
  const Split split;
  const bool aTiled, cTiled;
  const std::int64_t n = b.n(), k = b.k();
  const GemmKernels& kernels = b.kernels();
  const std::int64_t width = kernels.panelWidth, tileRows = kernels.tileRows;
  const std::int64_t tiles = (m + tileRows - 1) / tileRows;
  // A single row or a single step of k may carry any stride there.
  const bool rowMajor = aColStride == 1 || (k == 1 && aRowStride != 1);
  const std::int64_t lda = rowMajor ? aRowStride : aColStride;
  const std::int64_t panels = b.panels();
  const bool direct = !cTiled && cColStride == 1;
  const bool copied = tiles > 1 && panels > 2;
  float* sharedCopy = nullptr;
  std::int64_t rangeTiles = 0;
  // Per range of tiles: 0 free, 1 being copied, 2 copied.
  std::unique_ptr<std::atomic<int>[]> copyState;
  // The last block of depth stores the results, through the activation.
  const GemmTile lastTile = silu ? kernels.tileSilu : kernels.tile;
  const GemmTileHalf lastTileHalf = silu ? kernels.tileHalfSilu : kernels.tileHalf;
  const GemmTileHalfKeep lastTileKeep = silu ? kernels.tileHalfKeepSilu : kernels.tileHalfKeep;
};

}  // namespace

void packedGemm(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
                const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
                const float* bias, const RowsDone* done, bool silu, TiledRows tiled) {
  const std::int64_t n = b.n(), k = b.k();
  if (m <= 0 || n <= 0) return;
  if (done && (cColStride != 1 || tiled.c))
    throw std::logic_error("packedGemm: rows of C to finish must lie at unit steps");
  // What a tile of C holds would come in another order than rows' sums.
  if (tiled.c && beta != 0.0f) throw std::logic_error("packedGemm: C in tiles of rows is written, not added to");
  // Tiles past n or of C written transposed add C's share after the kernel
  // has stored their sums: the activation would come before it.
  if (silu && beta != 0.0f && (cColStride != 1 || n % b.kernels().panelWidth != 0))
    throw std::logic_error("packedGemm: silu onto C needs C's rows at unit steps and whole panels");
  if ((tiled.a || tiled.c) && b.kernels().tileRows != tiledRowsHeight())
    throw std::logic_error("packedGemm: tiles of rows need the runtime's own kernels");
  // Where row r0 of A and of C starts.
  const auto aRow = [&](std::int64_t r0) { return a + r0 * (tiled.a ? k : aRowStride); };
  const auto cRow = [&](std::int64_t r0) { return c + r0 * (tiled.c ? n : cRowStride); };
  if (k == 0) {
    // C may be uninitialised when beta is 0.
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) {
        float& v = c[tiled.c ? tiledIndex(i, j, m, n) : i * cRowStride + j * cColStride];
        v = (beta == 0.0f ? 0.0f : v * beta) + (bias ? bias[j] : 0.0f);
        if (silu) v = v / (1.0f + std::exp(-v));
      }
      if (done) (*done)(c + i * cRowStride, n);
    }
    return;
  }
  if (!tiled.a && !tiled.c && (aColStride == 1 || k == 1) && amxTakes(m, b) &&
      amxGemm(m, alpha, a, aRowStride, 1, b, beta, c, cRowStride, cColStride, bias, done, silu))
    return;
  const GemmKernels& kernels = b.kernels();
  const std::int64_t width = kernels.panelWidth, tileRows = kernels.tileRows;
  // A long A (many rows of a deep product) goes a band of rows at a time,
  // each band copied into tiles as the product needs it and multiplied by
  // all of B: the copy a thread keeps stays bounded, and the kernel never
  // reads rows a whole row apart.
  const std::int64_t tiles = (m + tileRows - 1) / tileRows;
  // Whole tiles of rows whose share of A spans at most `floats`.
  const auto tilesWithin = [&](std::int64_t floats) { return std::max<std::int64_t>(1, floats / (tileRows * k)); };
  std::int64_t bandTiles = m * k > kScratchFloats ? tilesWithin(kScratchFloats) : tiles;
  // A that does not stay in the second-level cache comes again from the
  // shared cache for every group of panels; in bands that do stay, B comes
  // again for every band instead. The bands are taken when they read less.
  if (m * k > kCachedRowsFloats) {
    const std::int64_t group = std::max<std::int64_t>(1, kResultBytes / (m * width * std::int64_t{sizeof(float)}));
    const double aAgain = static_cast<double>((b.panels() + group - 1) / group) * static_cast<double>(m * k);
    const std::int64_t cachedTiles = tilesWithin(kCachedRowsFloats);
    const double bAgain = static_cast<double>((tiles + cachedTiles - 1) / cachedTiles) * static_cast<double>(k * n) *
                          (b.half() ? 0.5 : 1.0);
    if (bAgain < aAgain) bandTiles = std::min(bandTiles, cachedTiles);
  }
  ThreadPool& pool = workerPool();
  const std::int64_t threads = ThreadPool::insideJob() ? 1 : pool.concurrency();
  // A copied into tiles; a long product's bands use a second block besides.
  thread_local Scratch packedRows, secondBand;
  const std::int64_t panels = b.panels();
  const bool direct = !tiled.c && cColStride == 1;
  if (bandTiles < tiles && m > tileRows && panels > 2) {
    // Bands of equal size, none over the bound.
    const std::int64_t fewest = (tiles + bandTiles - 1) / bandTiles;
    const std::int64_t bandRows = (tiles + fewest - 1) / fewest * tileRows;
    const std::int64_t bands = (m + bandRows - 1) / bandRows;
    if (threads == 1) {
      for (std::int64_t r0 = 0; r0 < m; r0 += bandRows)
        packedGemm(std::min(bandRows, m - r0), alpha, aRow(r0), aRowStride, aColStride, b, beta, cRow(r0), cRowStride,
                   cColStride, bias, done, silu, tiled);
      return;
    }
    // Split, the bands' parts follow one another in one job: a thread done
    // with its last part of a band takes one of the next band rather than
    // waiting for the band's slowest part. Two bands at most are under way
    // at once, each with its copy of A in storage of its own; the first part
    // of a band to start waits, if need be, for the last of the band two
    // before it, whose storage it takes over. Only the last band's last
    // round goes in halves.
    BlasTimer timer;
    const std::int64_t lastRows = m - (bands - 1) * bandRows;
    const Split whole = splitFor(bandRows, n, k, tileRows, panels, direct, threads, false);
    const Split last = splitFor(lastRows, n, k, tileRows, panels, direct, threads, true);
    const std::int64_t perBand = whole.items();
    // The calling thread's: named inside the parts, a thread_local would be
    // the storage of whichever thread runs them, which may be working for
    // another product between two of them.
    Scratch* const copies[2] = {&packedRows, &secondBand};
    struct Slot {
      std::mutex mutex;
      std::atomic<std::int64_t> band{-1};
      std::optional<RowsProduct> product;
    } slots[2];
    // Parts of each band that have ended (or failed).
    const std::unique_ptr<std::atomic<std::int64_t>[]> ended(
        new std::atomic<std::int64_t>[static_cast<std::size_t>(bands)]());
    pool.run((bands - 1) * perBand + last.items(), [&](std::int64_t q) {
      const std::int64_t band = std::min(q / perBand, bands - 1);
      struct End {
        std::atomic<std::int64_t>& count;
        ~End() { count.fetch_add(1, std::memory_order_release); }
      } end{ended[static_cast<std::size_t>(band)]};
      Slot& slot = slots[band % 2];
      if (slot.band.load(std::memory_order_acquire) != band) {
        // Every part of the band before in this slot was taken before this
        // one, and none of them waits for a later band.
        if (band >= 2)
          while (ended[static_cast<std::size_t>(band - 2)].load(std::memory_order_acquire) < perBand)
            std::this_thread::yield();
        const std::lock_guard lock(slot.mutex);
        if (slot.band.load(std::memory_order_relaxed) != band) {
          const std::int64_t r0 = band * bandRows;
          slot.product.emplace(std::min(bandRows, m - r0), alpha, aRow(r0), aRowStride, aColStride, b, beta, cRow(r0),
                               cRowStride, cColStride, bias, done, silu, band == bands - 1 ? last : whole,
                               *copies[band % 2], tiled);
          slot.band.store(band, std::memory_order_release);
        }
      }
      slot.product->item(q - band * perBand);
    });
    return;
  }
  BlasTimer timer;
  RowsProduct product(m, alpha, a, aRowStride, aColStride, b, beta, c, cRowStride, cColStride, bias, done, silu,
                      splitFor(m, n, k, tileRows, panels, direct, threads, true), packedRows, tiled);
  const std::int64_t items = product.items();
  if (items == 1)
    product.item(0);
  else
    pool.run(items, [&](std::int64_t q) { product.item(q); });
}

void packingGemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t aRowStride,
                 std::int64_t aColStride, const float* b, std::int64_t bRowStride, std::int64_t bColStride, float beta,
                 float* c, std::int64_t cRowStride, std::int64_t cColStride) {
  thread_local Scratch scratch;
  const GemmKernels& kernels = gemmKernels();
  const std::int64_t width = kernels.panelWidth;
  // A wide B goes a group of columns at a time, so that the storage kept for
  // packing stays small.
  const std::int64_t group = std::max(width, kScratchFloats / std::max<std::int64_t>(k, 1) / width * width);
  for (std::int64_t j = 0; j < n; j += group) {
    const std::int64_t columns = std::min(group, n - j);
    float* storage = scratch.reserve(PackedMatrix::storageFloats(kernels, k, columns));
    std::optional<PackTimer> timer(std::in_place);
    const PackedMatrix packed(kernels, b + j * bColStride, k, columns, bRowStride, bColStride, storage);
    timer.reset();
    packedGemm(m, alpha, a, aRowStride, aColStride, packed, beta, c + j * cColStride, cRowStride, cColStride);
  }
}

std::int64_t tiledRowsHeight() { return gemmKernels().tileRows; }

bool handsOverInTiles(std::int64_t m, std::int64_t cols) { return m * cols <= kScratchFloats && !amxTakesRows(m); }

std::int64_t tiledIndex(std::int64_t i, std::int64_t p, std::int64_t m, std::int64_t cols) {
  const std::int64_t height = tiledRowsHeight();
  const std::int64_t first = i / height * height;
  return first * cols + p * std::min(height, m - first) + (i - first);
}

void toTiledRows(const float* a, std::int64_t m, std::int64_t cols, std::int64_t rowStride, float* out) {
  const std::int64_t height = tiledRowsHeight();
  for (std::int64_t i = 0; i < m; i += height)
    interleaveRows(a + i * rowStride, std::min(height, m - i), cols, rowStride, out + i * cols,
                   std::min(height, m - i));
}

void fromTiledRows(const float* tiled, std::int64_t m, std::int64_t cols, float* out) {
  const std::int64_t height = tiledRowsHeight();
  for (std::int64_t i = 0; i < m; i += height) {
    const std::int64_t rows = std::min(height, m - i);
    // The tile is its rows' transpose: cols rows of `rows` values.
    interleaveRows(tiled + i * cols, cols, rows, rows, out + i * cols, cols);
  }
}

bool cpuRunsAvx2Kernels() {
#ifdef MLRT_GEMM_X86
  static const bool runs = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  }();
  return runs;
#else
  return false;
#endif
}

const GemmKernels& gemmKernels() {
  static const GemmKernels& chosen = []() -> const GemmKernels& {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (gemmKernelsAvx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
      return *gemmKernelsAvx512();
    if (gemmKernelsAvx2() && cpuRunsAvx2Kernels()) return *gemmKernelsAvx2();
#endif
    return gemmKernelsBaseline();
  }();
  return chosen;
}

}  // namespace mlrt::detail
