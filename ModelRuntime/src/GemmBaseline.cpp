// The product kernel for baseline (see GemmTile.inc); CMakeLists.txt sets this
// file's instruction set.
#define MLRT_GEMM_LANES 4
#define MLRT_GEMM_ROWS 4
#define MLRT_GEMM_NAME "baseline"
#include "GemmTile.inc"

namespace mlrt::detail {

const GemmKernels& gemmKernelsBaseline() { return kKernels; }

}  // namespace mlrt::detail
