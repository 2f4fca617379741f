// The product kernel for avx2 (see GemmTile.inc); CMakeLists.txt sets this
// file's instruction set.
#define MLRT_GEMM_LANES 8
#define MLRT_GEMM_ROWS 6
#define MLRT_GEMM_NAME "avx2"
#include "GemmTile.inc"

namespace mlrt::detail {

const GemmKernels* gemmKernelsAvx2() { return &kKernels; }

}  // namespace mlrt::detail
