#include "GemmAmx.hpp"

#include <cpuid.h>
// GCC 12 takes the undefined vector the AVX-512 intrinsics start from for an
// uninitialised one once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "Blas.hpp"
#include "Parallel.hpp"

// Only the functions marked with this run the tile unit's and AVX-512's
// instructions, and only once amxProducts() said so; the rest of the file
// stays baseline x86-64.
#define MLRT_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw,avx512vl")))

namespace mlrt::detail {
namespace {

constexpr std::int64_t kPanelWidth = 32;   // columns of a packed panel at AVX-512: two tiles of sums
constexpr std::int64_t kBlockRows = 32;    // rows of C per block: two tiles of sums
constexpr std::int64_t kChunk = 32;        // depth of one tile product (pairs of bfloat16)
constexpr std::int64_t kTileValues = 512;  // bfloat16 values in a tile of operands, 16 rows of 64 bytes
constexpr std::int64_t kSumValues = 256;   // floats in a tile of sums, 16 x 16
// Depth of B split into parts at once: the parts (24 KB at most) stay in the
// first-level cache while the blocks of rows pass them.
constexpr std::int64_t kStep = 128;
constexpr std::int64_t kStepChunks = kStep / kChunk;
// Row blocks split at once: their parts of A over one step of depth (384 KB
// at most) stay in the second-level cache while the panels pass; a longer A
// goes a band of them at a time.
constexpr std::int64_t kBandBlocks = 16;
// Rows from which the tile unit outruns the float kernels: B's parts are
// split for every product, at a cost the row blocks share, and a last block
// may be mostly empty. Floats (three parts) need more rows than halves.
constexpr std::int64_t kMinRowsHalves = 48;
constexpr std::int64_t kMinRowsFloats = 96;
// A row block's parts of A for one chunk of depth: three parts, each two
// tiles of 16 rows.
constexpr std::int64_t kChunkParts = 3 * 2 * kTileValues;
constexpr unsigned kHighHalf = 0xffff0000u;

using Floats = float __attribute__((vector_size(64)));
using Ints = std::int32_t __attribute__((vector_size(64)));

// Always inlined into the functions compiled for AVX-512: the baseline
// calling convention for 64-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#define MLRT_SILU_TARGET MLRT_AMX
#include "SiluVector.inc"

bool processorHasAmx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool tile = (edx >> 24) & 1u, bf16 = (edx >> 22) & 1u;
  if (!tile || !bf16) return false;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl"))
    return false;
  // The system saves the tiles' configuration and data with a thread's state.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !((ecx >> 27) & 1u)) return false;  // OSXSAVE
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((lo >> 17) & 3u) == 3u;
}

// Linux lets a process use the tiles' data only once it has asked (the
// signal frames of its threads grow by 8 KB); refused, products stay on the
// float kernels.
bool systemAllowsAmx() {
  constexpr int kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr int kTileData = 18;               // XFEATURE_XTILEDATA
  return ::syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

bool amxAvailable() {
  static const bool available = processorHasAmx() && systemAllowsAmx();
  return available;
}

// MLRT_AMX=0 in the environment keeps products on the float kernels (to
// compare, or should a machine's tile unit misbehave).
bool wantedFromEnvironment() {
  const char* value = std::getenv("MLRT_AMX");
  return !(value && std::string_view(value) == "0");
}

std::atomic<bool> amxWanted{wantedFromEnvironment()};

struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t startRow = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytesPerRow[16] = {};
  std::uint8_t rows[16] = {};
};

// Eight tiles of 16 rows of 64 bytes: sums 0-3 (rows 0-15 and 16-31 of a
// block, by columns 0-15 and 16-31), A's parts 4-5 (rows 0-15, 16-31), B's
// parts 6-7 (columns 0-15, 16-31).
MLRT_AMX void configureTiles() {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.bytesPerRow[t] = 64;
    config.rows[t] = 16;
  }
  // GCC's ldtilecfg names only the first 8 bytes of the configuration as
  // read: without this the stores past them are dropped.
  __asm__ volatile("" : : "r"(&config) : "memory");
  _tile_loadconfig(&config);
}

// Takes the tiles for a part of a product and lets them go after it: a
// thread holding tile data saves 8 KB more at every switch.
struct Tiles {
  Tiles() { configureTiles(); }
  ~Tiles() { release(); }
  MLRT_AMX static void release() { _tile_release(); }
};

// x's bits with its parts' bits in the high halves: x0 + x1 + x2 = x, each
// of them a bfloat16 (x0 = x cut to 8 significant bits, x1 the next 8 of
// what is left, x2 the rest), for x finite.
struct Parts3 {
  __m512i p0, p1, p2;
};

MLRT_AMX inline Parts3 splitThree(__m512 x) {
  const __m512i high = _mm512_set1_epi32(static_cast<int>(kHighHalf));
  const __m512i bits = _mm512_castps_si512(x);
  const __m512i p0 = _mm512_and_si512(bits, high);
  const __m512 rest1 = _mm512_sub_ps(x, _mm512_castsi512_ps(p0));
  const __m512i p1 = _mm512_and_si512(_mm512_castps_si512(rest1), high);
  const __m512 rest2 = _mm512_sub_ps(rest1, _mm512_castsi512_ps(p1));
  return {p0, p1, _mm512_and_si512(_mm512_castps_si512(rest2), high)};
}

// Whether rows [0, rows) of k values, `stride` apart, hold only finite values.
MLRT_AMX bool rowsFinite(const float* a, std::int64_t rows, std::int64_t k, std::int64_t stride) {
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  __mmask16 infinite = 0;
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t p = 0; p < k; p += 16) {
      const __mmask16 mask = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, k - p)) - 1u);
      const __m512i bits = _mm512_maskz_loadu_epi32(mask, a + i * stride + p);
      infinite |= _mm512_mask_cmpeq_epi32_mask(mask, _mm512_and_si512(bits, exponent), exponent);
    }
  return infinite == 0;
}

// x (at most 16 significant bits, a widened half) as x0 + x1 (x1 at most
// 8 bits: its low half is zeros).
MLRT_AMX inline Parts3 splitTwo(__m512 x) {
  const __m512i high = _mm512_set1_epi32(static_cast<int>(kHighHalf));
  const __m512i bits = _mm512_castps_si512(x);
  const __m512i p0 = _mm512_and_si512(bits, high);
  const __m512 rest = _mm512_sub_ps(x, _mm512_castsi512_ps(p0));
  return {p0, _mm512_castps_si512(rest), _mm512_setzero_si512()};
}

// 16 parts' high halves as 16 bfloat16 values.
MLRT_AMX inline void storeHalves(std::uint16_t* out, __m512i part) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(_mm512_srli_epi32(part, 16)));
}

// Row block rb's parts of A over chunks [c0, c1) of depth, chunk after
// chunk: in each, part q's tile of rows 16h to 16h + 15 at (q * 2 + h) *
// kTileValues, each row its 32 values of the chunk (zeros past k and past
// m). A chunk's 6 KB are written whole, one after another. False when a
// value is not finite (the parts are then of no use).
MLRT_AMX bool splitRowsOfA(const float* a, std::int64_t aRowStride, std::int64_t m, std::int64_t k, std::int64_t rb,
                           std::int64_t c0, std::int64_t c1, std::uint16_t* out) {
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  __mmask16 infinite = 0;
  for (std::int64_t ch = c0; ch < c1; ++ch) {
    std::uint16_t* chunkOut = out + (ch - c0) * kChunkParts;
    for (std::int64_t r = 0; r < kBlockRows; ++r) {
      const std::int64_t i = rb * kBlockRows + r;
      std::uint16_t* o = chunkOut + (r / 16) * kTileValues + (r % 16) * kChunk;
      for (std::int64_t h = 0; h < 2; ++h) {
        const std::int64_t p = ch * kChunk + h * 16;
        const std::int64_t count = i < m ? std::clamp<std::int64_t>(k - p, 0, 16) : 0;
        const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
        const __m512 x = _mm512_maskz_loadu_ps(mask, a + i * aRowStride + p);
        infinite |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(x), exponent), exponent);
        const Parts3 parts = splitThree(x);
        storeHalves(o + h * 16, parts.p0);
        storeHalves(o + 2 * kTileValues + h * 16, parts.p1);
        storeHalves(o + 4 * kTileValues + h * 16, parts.p2);
      }
    }
  }
  return infinite == 0;
}

// Columns 16h to 16h + 15 of row r of a block of a panel (zeros from row
// `depth` on), from its floats or its halves.
MLRT_AMX inline __m512 panelRow(const float* floats, const std::uint16_t* halves, std::int64_t r, std::int64_t h,
                                std::int64_t depth) {
  if (r >= depth) return _mm512_setzero_ps();
  const std::int64_t at = r * kPanelWidth + h * 16;
  return halves ? _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves + at)))
                : _mm512_loadu_ps(floats + at);
}

// Rows [p, p + depth) of panel j as `count` parts (2: B held as halves),
// chunk by chunk: part q's tile of columns 16h to 16h + 15 in chunk c at
// ((q * kStepChunks + c) * 2 + h) * kTileValues, row r of a tile holding
// columns side by side, each as the pair of B's rows 2r and 2r + 1 of the
// chunk (zeros past the depth), the order the tile unit reads.
MLRT_AMX void splitBlockOfB(const PackedMatrix& b, std::int64_t j, std::int64_t p, std::int64_t depth,
                            std::uint16_t* out) {
  const bool half = b.half();
  const std::int64_t chunks = (depth + kChunk - 1) / kChunk;
  const float* floats = half ? nullptr : b.block(j, p);
  const std::uint16_t* halves = half ? b.halfBlock(j, p) : nullptr;
  for (std::int64_t c = 0; c < chunks; ++c)
    for (std::int64_t pair = 0; pair < kChunk / 2; ++pair) {
      const std::int64_t r = c * kChunk + 2 * pair;
      for (std::int64_t h = 0; h < 2; ++h) {
        const __m512 first = panelRow(floats, halves, r, h, depth), second = panelRow(floats, halves, r + 1, h, depth);
        const Parts3 x = half ? splitTwo(first) : splitThree(first);
        const Parts3 y = half ? splitTwo(second) : splitThree(second);
        const __m512i parts[3][2] = {{x.p0, y.p0}, {x.p1, y.p1}, {x.p2, y.p2}};
        for (int q = 0; q < (half ? 2 : 3); ++q) {
          // The first row of the pair in each 32-bit value's low half (the
          // parts' low halves are zeros).
          const __m512i pairs = _mm512_or_si512(_mm512_srli_epi32(parts[q][0], 16), parts[q][1]);
          std::uint16_t* o = out + ((q * kStepChunks + c) * 2 + h) * kTileValues + pair * kChunk;
          _mm512_storeu_si512(o, pairs);
        }
      }
    }
}

// A row block's sums over `chunks` chunks of depth (from zero when `first`,
// else from those at `sums`), stored back at `sums`: tile t's 16 x 16 at t *
// kSumValues. Only the products of parts above 2^-24 of the whole: A's
// part qa times B's part qb where qa + qb <= 2.
template <int BParts>
MLRT_AMX void multiplyBlock(const std::uint16_t* aParts, const std::uint16_t* bParts, std::int64_t chunks, float* sums,
                            bool first, const char* fetch, std::int64_t fetchLines) {
  // The lines to fetch go a few between each pair of tile products: all at
  // once, they would wait for the fill buffers.
  const std::int64_t perChunk = (fetchLines + chunks - 1) / std::max<std::int64_t>(chunks, 1);
  const char* const fetchEnd = fetch + fetchLines * 64;
  if (first) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  } else {
    _tile_loadd(0, sums, 64);
    _tile_loadd(1, sums + kSumValues, 64);
    _tile_loadd(2, sums + 2 * kSumValues, 64);
    _tile_loadd(3, sums + 3 * kSumValues, 64);
  }
  for (std::int64_t c = 0; c < chunks; ++c) {
    const std::uint16_t* chunkOfA = aParts + c * kChunkParts;
    // Each part of A loaded once (from the second-level cache), the parts of
    // B it meets (from the first) after it.
#pragma GCC unroll 3
    for (int qa = 0; qa < 3; ++qa) {
      _tile_loadd(4, chunkOfA + qa * 2 * kTileValues, 64);
      _tile_loadd(5, chunkOfA + (qa * 2 + 1) * kTileValues, 64);
      for (int qb = 0; qb < BParts && qa + qb <= 2; ++qb) {
        const std::uint16_t* partOfB = bParts + (qb * kStepChunks + c) * 2 * kTileValues;
        _tile_loadd(6, partOfB, 64);
        _tile_loadd(7, partOfB + kTileValues, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
      }
    }
    for (std::int64_t l = 0; l < perChunk && fetch < fetchEnd; ++l, fetch += 64) __builtin_prefetch(fetch, 0, 2);
  }
  _tile_stored(0, sums, 64);
  _tile_stored(1, sums + kSumValues, 64);
  _tile_stored(2, sums + 2 * kSumValues, 64);
  _tile_stored(3, sums + 3 * kSumValues, 64);
}

struct Product {
  std::int64_t m;
  float alpha;
  const float* a;
  std::int64_t aRowStride;
  const PackedMatrix& b;
  float beta;
  float* c;
  std::int64_t cRowStride, cColStride;
  const float* bias;
  const RowsDone* done;
  bool silu;
  std::int64_t k = b.k(), n = b.n(), panels = b.panels();
  std::int64_t chunks = (k + kChunk - 1) / kChunk;

  // C's rows of block rb in panel j from the block's sums.
  MLRT_AMX void store(std::int64_t rb, std::int64_t j, const float* sums) const {
    const std::int64_t first = b.column(j), columns = std::min(kPanelWidth, n - first);
    const std::int64_t rows = std::min(kBlockRows, m - rb * kBlockRows);
    const __m512 scale = _mm512_set1_ps(alpha), keep = _mm512_set1_ps(beta);
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* sum = sums + (r / 16) * 2 * kSumValues + (r % 16) * 16;
      float* out = c + (rb * kBlockRows + r) * cRowStride + first * cColStride;
      if (cColStride == 1) {
        for (std::int64_t h = 0; h < 2; ++h) {
          const std::int64_t count = std::clamp<std::int64_t>(columns - h * 16, 0, 16);
          const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
          __m512 v = _mm512_mul_ps(scale, _mm512_loadu_ps(sum + h * kSumValues));
          if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, bias + first + h * 16));
          if (beta != 0.0f) v = _mm512_add_ps(v, _mm512_mul_ps(keep, _mm512_maskz_loadu_ps(mask, out + h * 16)));
          if (silu) v = (__m512)siluVector<Floats, Ints>((Floats)v);
          _mm512_mask_storeu_ps(out + h * 16, mask, v);
        }
      } else {
        for (std::int64_t q = 0; q < columns; ++q) {
          float& o = out[q * cColStride];
          float v = alpha * sum[(q / 16) * kSumValues + q % 16] + (bias ? bias[first + q] : 0.0f);
          if (beta != 0.0f) v += beta * o;
          o = silu ? v / (1.0f + std::exp(-v)) : v;
        }
      }
      if (done) (*done)(out, columns);
    }
  }

  // Row blocks [r0, r1) by panels [j0, j1), with the parts of A of the band
  // from row block `band` at aParts; null: the part splits its rows of A
  // itself, a step of depth at a time, into storage of its own that stays in
  // its second-level cache (see amxGemm). False, with C as it was, when a
  // value of its rows is not finite.
  bool part(std::int64_t band, std::int64_t r0, std::int64_t r1, std::int64_t j0, std::int64_t j1,
            const std::uint16_t* aParts) const {
    alignas(64) std::uint16_t bParts[3 * kStepChunks * 2 * kTileValues];
    thread_local Scratch partialSums, stepOfA;
    const std::int64_t blocks = r1 - r0;
    float* partial = partialSums.reserve((j1 - j0) * blocks * 4 * kSumValues);
    std::uint16_t* stepParts =
        aParts ? nullptr : reinterpret_cast<std::uint16_t*>(stepOfA.reserve(blocks * kStepChunks * kChunkParts / 2));
    const Tiles tiles;
    for (std::int64_t p = 0; p < k; p += kStep) {
      const std::int64_t depth = std::min(kStep, k - p), stepChunks = (depth + kChunk - 1) / kChunk;
      const bool first = p == 0, last = p + kStep >= k;
      // C is written at the last step only, after its split: a value found
      // not finite here leaves C as it was.
      if (stepParts)
        for (std::int64_t rb = r0; rb < r1; ++rb)
          if (!splitRowsOfA(a, aRowStride, m, k, rb, p / kChunk, p / kChunk + stepChunks,
                            stepParts + (rb - r0) * kStepChunks * kChunkParts))
            return false;
      for (std::int64_t j = j0; j < j1; ++j) {
        splitBlockOfB(b, j, p, depth, bParts);
        // The block of B split next comes into the second-level cache while
        // the row blocks pass this one, a share with each: splitting it then
        // waits on no fetch from memory.
        const std::int64_t nextJ = j + 1 < j1 ? j + 1 : j0, nextP = j + 1 < j1 ? p : p + kStep;
        const char* next = nextP < k ? b.address(nextJ, nextP) : nullptr;
        const std::int64_t lines = next ? b.rowBytes(std::min(kStep, k - nextP)) / 64 : 0;
        const std::int64_t share = (lines + blocks - 1) / blocks;
        for (std::int64_t rb = r0; rb < r1; ++rb) {
          const std::int64_t from = std::min(lines, (rb - r0) * share);
          const char* fetch = next ? next + from * 64 : nullptr;
          const std::int64_t fetchLines = std::min(lines, from + share) - from;
          float* sums = partial + ((j - j0) * blocks + (rb - r0)) * 4 * kSumValues;
          const std::uint16_t* blockParts = stepParts ? stepParts + (rb - r0) * kStepChunks * kChunkParts
                                                      : aParts + ((rb - band) * chunks + p / kChunk) * kChunkParts;
          if (b.half())
            multiplyBlock<2>(blockParts, bParts, stepChunks, sums, first, fetch, fetchLines);
          else
            multiplyBlock<3>(blockParts, bParts, stepChunks, sums, first, fetch, fetchLines);
          if (last) store(rb, j, sums);
        }
      }
    }
    return true;
  }
};

}  // namespace

bool amxProducts() { return amxAvailable() && amxWanted.load(std::memory_order_relaxed); }

bool useAmxProducts(bool on) { return amxWanted.exchange(on); }

bool amxTakesRows(std::int64_t m) { return m >= std::min(kMinRowsHalves, kMinRowsFloats) && amxProducts(); }

bool amxTakes(std::int64_t m, const PackedMatrix& b) {
  return &b.kernels() == gemmKernelsAvx512() && b.kernels().panelWidth == kPanelWidth &&
         m >= (b.half() ? kMinRowsHalves : kMinRowsFloats) && amxProducts();
}

bool amxGemm(std::int64_t m, float alpha, const float* a, std::int64_t aRowStride, std::int64_t aColStride,
             const PackedMatrix& b, float beta, float* c, std::int64_t cRowStride, std::int64_t cColStride,
             const float* bias, const RowsDone* done, bool silu) {
  if (aColStride != 1) throw std::logic_error("amxGemm: A's rows must lie at unit steps");
  if (!b.finite()) return false;
  const std::int64_t rowBlocks = (m + kBlockRows - 1) / kBlockRows, panels = b.panels();
  // A value that is not finite is found as A is split, before C is
  // written where one part splits all of a band's rows; over several bands,
  // or parts that each split some of the rows, a part could find one after
  // another wrote: A is looked through first.
  const auto allFinite = [&] {
    std::atomic<bool> finite{true};
    parallelFor(m, 2 * b.k(), [&](std::int64_t begin, std::int64_t end) {
      if (!rowsFinite(a + begin * aRowStride, end - begin, b.k(), aRowStride)) finite.store(false);
    });
    return finite.load();
  };
  if (rowBlocks > kBandBlocks && !allFinite()) return false;
  BlasTimer timer;
  const Product product{m, alpha, a, aRowStride, b, beta, c, cRowStride, cColStride, bias, done, silu};
  ThreadPool& pool = workerPool();
  const std::int64_t threads = ThreadPool::insideJob() ? 1 : pool.concurrency();
  if (threads == 1) {
    for (std::int64_t band = 0; band < rowBlocks; band += kBandBlocks)
      if (!product.part(band, band, std::min(rowBlocks, band + kBandBlocks), 0, panels, nullptr)) return false;
    return true;
  }
  // Split: a grid of parts over row blocks and panels, band after band.
  thread_local Scratch aStorage;
  const std::int64_t blockParts = product.chunks * kChunkParts;
  for (std::int64_t band = 0; band < rowBlocks; band += kBandBlocks) {
    const std::int64_t blocks = std::min(rowBlocks, band + kBandBlocks) - band;
    // Parts over panels first (each splits its blocks of B once), of a
    // panel for each two threads at least: a part reads all of its rows'
    // parts of A, from the shared cache, for each step of depth, and over
    // fewer panels the parts of many threads together read more than that
    // cache gives (eight threads: 6% faster at real size). Then over rows,
    // until each thread has two parts.
    const std::int64_t fewestPanels = std::max<std::int64_t>(1, threads / 2);
    const std::int64_t panelParts = std::clamp<std::int64_t>(panels / fewestPanels, 1, 4 * threads);
    const std::int64_t rowParts = std::clamp<std::int64_t>((2 * threads + panelParts - 1) / panelParts, 1, blocks);
    // With at most two columns of parts a thread, each part splits its rows
    // of A itself, a step at a time, as a product on one thread does: the
    // same work again in each column, but read from A where the operation
    // before left it and kept in the part's own second-level cache, where
    // parts split once for all go to memory and come back from other cores
    // (eight threads: 6% faster at real size). With more columns the split
    // again in each costs more (two and four threads: 4-13% slower).
    std::uint16_t* aParts = nullptr;
    if (panelParts <= 2 * threads) {
      if (rowParts > 1 && rowBlocks <= kBandBlocks && !allFinite()) return false;
    } else {
      aParts = reinterpret_cast<std::uint16_t*>(aStorage.reserve((blocks * blockParts + 1) / 2));
      std::atomic<bool> finite{true};
      // Each row block in as many groups of chunks as give each thread two
      // parts: a band may have fewer row blocks than threads.
      const std::int64_t groups = std::clamp<std::int64_t>((2 * threads + blocks - 1) / blocks, 1, product.chunks);
      const std::int64_t groupChunks = (product.chunks + groups - 1) / groups;
      pool.run(blocks * groups, [&](std::int64_t q) {
        const std::int64_t rb = q / groups, c0 = std::min(product.chunks, q % groups * groupChunks);
        const std::int64_t c1 = std::min(product.chunks, c0 + groupChunks);
        if (!splitRowsOfA(a, aRowStride, m, b.k(), band + rb, c0, c1, aParts + rb * blockParts + c0 * kChunkParts))
          finite.store(false);
      });
      if (!finite.load()) return false;
    }
    std::atomic<bool> finite{true};
    pool.run(panelParts * rowParts, [&](std::int64_t q) {
      const std::int64_t jp = q % panelParts, rp = q / panelParts;
      if (!product.part(band, band + blocks * rp / rowParts, band + blocks * (rp + 1) / rowParts,
                        panels * jp / panelParts, panels * (jp + 1) / panelParts, aParts))
        finite.store(false);
    });
    if (!finite.load()) return false;
  }
  return true;
}

}  // namespace mlrt::detail
