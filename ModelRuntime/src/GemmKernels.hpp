// The inner kernel of the runtime's own products, built once per instruction
// set (GemmBaseline.cpp, GemmAvx2.cpp, GemmAvx512.cpp from GemmTile.inc, each
// compiled for its set) and chosen from the processor when first used.
#pragma once

#include <cstdint>

namespace mlrt::detail {

// out[r][j] = alpha * sum over p < kc of A(r, p) * B(p, j) + bias[j] + beta *
// in[r][j] for r < rows (1 to tileRows) and j < panelWidth, out's rows `ldo`
// apart and in's `ldi` (in may be out). A(r, p) lies at a[r * lda + p] when
// `rowMajor`, else at a[p * lda + r]; B is one packed panel, kc rows of
// panelWidth values. beta 0 never reads in; a null bias adds nothing. While
// it runs, the tile fetches `prefetchLines` cache lines from `prefetch` on
// into the second-level cache, spread over its steps (none when null): the
// panel block the next tile needs arrives without a burst of fetches that
// would stall this one's loads.
using GemmTile = void (*)(int rows, std::int64_t kc, const float* a, std::int64_t lda, bool rowMajor, const float* b,
                          float* out, std::int64_t ldo, float alpha, float beta, const float* bias, const float* in,
                          std::int64_t ldi, const char* prefetch, std::int64_t prefetchLines);
// The same over a panel of half-precision values, widened as they are read.
using GemmTileHalf = void (*)(int rows, std::int64_t kc, const float* a, std::int64_t lda, bool rowMajor,
                              const std::uint16_t* b, float* out, std::int64_t ldo, float alpha, float beta,
                              const float* bias, const float* in, std::int64_t ldi, const char* prefetch,
                              std::int64_t prefetchLines);
// The half version that also stores the panel's values, widened, at `keep`
// (kc rows of panelWidth floats): the tiles after it read them as floats.
using GemmTileHalfKeep = void (*)(int rows, std::int64_t kc, const float* a, std::int64_t lda, bool rowMajor,
                                  const std::uint16_t* b, float* keep, float* out, std::int64_t ldo, float alpha,
                                  float beta, const float* bias, const float* in, std::int64_t ldi,
                                  const char* prefetch, std::int64_t prefetchLines);

struct GemmKernels {
  const char* name;
  int panelWidth;  // columns of B per packed panel
  int tileRows;    // rows of A per call at most
  GemmTile tile;
  // The same, each result then through silu (x / (1 + e^-x)) before it is
  // stored: an activation while the sums are still in registers.
  GemmTile tileSilu;
  GemmTileHalf tileHalf;
  GemmTileHalf tileHalfSilu;
  GemmTileHalfKeep tileHalfKeep;
  GemmTileHalfKeep tileHalfKeepSilu;
};

const GemmKernels& gemmKernelsBaseline();
// Only on processors with AVX2, FMA and F16C, and with AVX-512 (F, VL) respectively;
// null when the build leaves them out.
const GemmKernels* gemmKernelsAvx2();
const GemmKernels* gemmKernelsAvx512();

// The widest version the processor runs.
const GemmKernels& gemmKernels();

// AVX2 with FMA and F16C, asked of the processor itself: older compilers have no
// "f16c" for __builtin_cpu_supports.
bool cpuRunsAvx2Kernels();

}  // namespace mlrt::detail
