// The runtime's own worker pool: sized by the runtime's settings, never by
// the state a host left OpenBLAS in.
#include <gtest/gtest.h>

#include <cblas.h>

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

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
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // Each finished stretch of rows holds on until a second thread has joined
  // (or ten seconds have passed), so that workers a loaded machine wakes late
  // still get their parts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto note = [&](float*, std::int64_t) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (threads.size() > 1) break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  const RowsDone done(note);
  packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, c.data(), n, 1, nullptr, &done);
  EXPECT_GE(workerPool().size(), 2);
  EXPECT_GT(threads.size(), 1u);
}

}  // namespace
}  // namespace mlrt::detail
