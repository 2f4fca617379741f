// The product kernel for avx512 (see GemmTile.inc); CMakeLists.txt sets this
// file's instruction set.
#define MLRT_GEMM_LANES 16
#define MLRT_GEMM_ROWS 12
#define MLRT_GEMM_NAME "avx512"
#include "GemmTile.inc"

namespace mlrt::detail {

const GemmKernels* gemmKernelsAvx512() { return &kKernels; }

}  // namespace mlrt::detail
