// The runtime's own worker pool: sized by the runtime's settings, never by
// the state a host left OpenBLAS in.
#include <gtest/gtest.h>

#include <cblas.h>

#include <random>
#include <vector>

#include "JoinedThreads.hpp"
#include "PackedGemm.hpp"
#include "Parallel.hpp"

namespace mlrt::detail {
namespace {

// A host that turned OpenBLAS's threads down for its own products before
// the runtime's first product.
TEST(WorkerPoolTest, ASplitProductRunsOnSeveralThreadsAfterTheHostSetOpenBlasToOne) {
  if (usableCores() < 2) GTEST_SKIP() << "this process may run on one core only";
  openblas_set_num_threads(1);
  const std::int64_t m = 384, n = 512, k = 512;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> a(static_cast<std::size_t>(m * k)), b(static_cast<std::size_t>(k * n)),
      c(static_cast<std::size_t>(m * n));
  for (float& v : a) v = uniform(random);
  for (float& v : b) v = uniform(random);
  const PackedMatrix packed(gemmKernels(), b.data(), k, n, n, 1);
  // Each finished stretch of rows notes its thread.
  JoinedThreads threads;
  const auto note = [&](float*, std::int64_t) { threads.join(); };
  const RowsDone done(note);
  packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, c.data(), n, 1, nullptr, &done);
  EXPECT_GE(workerPool().size(), 2);
  EXPECT_GT(threads.count(), 1u);
}

}  // namespace
}  // namespace mlrt::detail
