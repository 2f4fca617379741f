#include "Blas.hpp"

#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "PackedGemm.hpp"
#include "Parallel.hpp"

namespace mlrt::detail {
namespace {

// Multiply-adds that one part of a split product should have at least: below
// that, waking a thread costs about as much as the part itself.
constexpr std::int64_t kPartWork = std::int64_t{1} << 19;
// A matrix-vector product is bound by reading the matrix, which one core
// cannot do at the memory's full speed: its parts may be smaller.
constexpr std::int64_t kVectorPartWork = std::int64_t{1} << 16;
// Parts per thread: the threads claim parts as they come free, so a thread
// that another process holds up delays at most a small part.
constexpr std::int64_t kPartsPerThread = 2;
// Up to this many rows (or columns), a product runs as matrix-vector products.
constexpr int kFewVectors = 4;

ThreadPool& pool() { return workerPool(); }

std::int64_t partsFor(std::int64_t work, std::int64_t length, std::int64_t align, std::int64_t partWork = kPartWork) {
  // Inside a part of a batch the other threads are busy with the rest of it.
  if (pool().concurrency() == 1 || ThreadPool::insideJob()) return 1;
  const std::int64_t byWork = work / partWork;
  const std::int64_t byLength = (length + align - 1) / align;
  return std::max<std::int64_t>(1, std::min({byWork, byLength, kPartsPerThread * pool().concurrency()}));
}

// [begin, end) of part `i` of `parts` over `length`, boundaries on multiples of `align`.
std::pair<int, int> partRange(std::int64_t length, std::int64_t parts, std::int64_t align, std::int64_t i) {
  const std::int64_t blocks = (length + align - 1) / align;
  const auto at = [&](std::int64_t p) { return std::min(length, blocks * p / parts * align); };
  return {static_cast<int>(at(i)), static_cast<int>(at(i + 1))};
}

// For each of `count` vectors: y = alpha * op(A) x + beta * y, with A
// [rows x cols] row-major and vector v at x + v * xStep (elements incx apart)
// and y + v * yStep (incy apart). Split over the outputs.
void gemvs(bool trans, int rows, int cols, float alpha, const float* a, int lda, int count, const float* x,
           std::int64_t xStep, int incx, float beta, float* y, std::int64_t yStep, int incy) {
  const int outputs = trans ? cols : rows;
  const std::int64_t parts = partsFor(std::int64_t{rows} * cols * count, outputs, 16, kVectorPartWork);
  auto part = [&](std::int64_t i) {
    const auto [begin, end] = partRange(outputs, parts, 16, i);
    if (begin == end) return;
    for (int v = 0; v < count; ++v) {
      const float* xv = x + v * xStep;
      float* yv = y + v * yStep + std::int64_t{begin} * incy;
      // y may be uninitialised when beta is 0, and a BLAS may scale it rather than set it.
      if (beta == 0.0f)
        for (int j = 0; j < end - begin; ++j) yv[std::int64_t{j} * incy] = 0.0f;
      if (trans) {
        cblas_sgemv(CblasRowMajor, CblasTrans, rows, end - begin, alpha, a + begin, lda, xv, incx, beta, yv, incy);
      } else {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, end - begin, cols, alpha, a + std::int64_t{begin} * lda, lda, xv, incx,
                    beta, yv, incy);
      }
    }
  };
  if (parts == 1) return part(0);
  pool().run(parts, part);
}

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// OpenBLAS's own threads wake for every product above a small size, spin
// while they wait, and multiply with every prediction running at once; the
// runtime turns them off and splits large products over its own workers, as
// many in all as the process may run on. OpenBLAS's thread count is never
// read: a host that lowered it for its own products would leave the runtime
// on one thread.
ThreadPool& workerPool() {
  static ThreadPool instance([] {
    openblas_set_num_threads(1);
    return usableCores();
  }());
  return instance;
}

void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    // C may be uninitialised when beta is 0.
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : c[i * ldc + j] * beta;
    return;
  }
  BlasTimer timer;
  // A general product packs both operands on every call, which for a few
  // rows or columns costs more than the product itself: one pass over the
  // other operand per row or column is cheaper.
  if (m <= kFewVectors) {
    // Row i of C is op(B)ᵀ times row i of op(A).
    return gemvs(!transB, transB ? n : k, transB ? k : n, alpha, b, ldb, m, a, transA ? 1 : lda, transA ? lda : 1, beta,
                 c, ldc, 1);
  }
  if (n <= kFewVectors) {
    // Column j of C is op(A) times column j of op(B).
    return gemvs(transA, transA ? k : m, transA ? m : k, alpha, a, lda, n, b, transB ? ldb : 1, transB ? 1 : ldb, beta,
                 c, 1, ldc);
  }
  // op(A)(i, p) and op(B)(p, j) at these strides.
  const std::int64_t aRow = transA ? 1 : lda, aCol = transA ? lda : 1;
  const std::int64_t bRow = transB ? 1 : ldb, bCol = transB ? ldb : 1;
  packingGemm(m, n, k, alpha, a, aRow, aCol, b, bRow, bCol, beta, c, ldc, 1);
}

void gemvAdd(int rows, int cols, const float* a, int lda, const float* x, float* y) {
  if (rows == 0 || cols == 0) return;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, a, lda, x, 1, 1.0f, y, 1);
}

void gemmBatch(std::int64_t count, std::int64_t workEach, support::function_ref<void(std::int64_t)> body) {
  const std::int64_t perPart = std::max<std::int64_t>(1, kPartWork / std::max<std::int64_t>(workEach, 1));
  const std::int64_t parts = (count + perPart - 1) / perPart;
  // A product large enough to be split on its own is; smaller ones share the threads.
  if (parts <= 1 || (count < pool().concurrency() && workEach >= kPartWork * pool().concurrency())) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  BlasTimer timer(static_cast<std::uint64_t>(count));
  pool().run(parts, [&](std::int64_t p) {
    for (std::int64_t i = p * perPart; i < std::min(count, (p + 1) * perPart); ++i) body(i);
  });
}

}  // namespace mlrt::detail
