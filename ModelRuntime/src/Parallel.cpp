#include "Parallel.hpp"

#include "mlrt/Threads.hpp"

#include <algorithm>

namespace mlrt::detail {
namespace {

// Work that one range should have at least (about 13 us).
constexpr std::int64_t kRangeWork = std::int64_t{1} << 17;
// Ranges per thread: threads claim ranges as they come free, so a thread that
// another process holds up delays only a small range.
constexpr std::int64_t kRangesPerThread = 4;

}  // namespace

void parallelFor(std::int64_t count, std::int64_t workPerItem,
                 support::function_ref<void(std::int64_t, std::int64_t)> body) {
  if (count <= 0) return;
  const std::int64_t work = count * std::max<std::int64_t>(workPerItem, 1);
  std::int64_t ranges = std::min(count, work / kRangeWork);
  if (ranges > 1 && !ThreadPool::insideJob()) {
    const int threads = workerPool().concurrency();
    ranges = std::min<std::int64_t>(ranges, kRangesPerThread * threads);
  } else {
    ranges = 1;
  }
  if (ranges == 1) return body(0, count);
  workerPool().run(ranges, [&](std::int64_t r) {
    const std::int64_t begin = count * r / ranges, end = count * (r + 1) / ranges;
    if (begin < end) body(begin, end);
  });
}

}  // namespace mlrt::detail

namespace mlrt {

int threadCount() { return detail::workerPool().concurrency(); }

void setThreadCount(int threads) {
  detail::workerPool().grow(threads);
  detail::workerPool().setLimit(threads);
}

}  // namespace mlrt
