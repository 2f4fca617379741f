// The runtime's worker pool: every part of a job runs once, no job runs on
// more threads than the limit allows, nested jobs run inline and a body's
// exception reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "JoinedThreads.hpp"
#include "ThreadPool.hpp"

namespace {

using mlrt::detail::JoinedThreads;
using mlrt::detail::ThreadPool;

TEST(ThreadPoolTest, EveryPartRunsOnceOnNoMoreThreadsThanTheLimit) {
  ThreadPool pool(4);
  struct Case {
    int limit;
    std::int64_t count;
  };
  for (const Case c : {Case{1, 7}, Case{2, 1}, Case{2, 9}, Case{3, 64}, Case{4, 5}, Case{8, 40}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.count) + " parts");
    pool.setLimit(c.limit);
    EXPECT_EQ(pool.concurrency(), std::min(c.limit, 4));
    // Several jobs in a row, with pauses long enough for idle workers to
    // stop watching and sleep, so that both ways of joining are taken.
    for (int job = 0; job < 6; ++job) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
      std::atomic<int> running{0}, mostAtOnce{0};
      std::mutex mutex;
      std::set<std::thread::id> threads;
      pool.run(c.count, [&](std::int64_t i) {
        const int now = running.fetch_add(1) + 1;
        for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        running.fetch_sub(1);
      });
      for (std::int64_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
      EXPECT_LE(mostAtOnce.load(), pool.concurrency());
      EXPECT_LE(static_cast<int>(threads.size()), pool.concurrency());
      if (job % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// A model's own thread count: the pool grows to it, and the caller's
// session caps its jobs at it whatever the pool's limit is.
TEST(ThreadPoolTest, GrowsAndASessionLimitsTheCallersJobs) {
  ThreadPool pool(2);
  pool.setLimit(1);
  pool.grow(4);
  EXPECT_EQ(pool.size(), 4);
  EXPECT_EQ(pool.concurrency(), 1);
  {
    const ThreadPool::Session session(3);
    EXPECT_EQ(pool.concurrency(), 3);
    JoinedThreads threads;
    pool.run(24, [&](std::int64_t) {
      threads.join();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    EXPECT_GT(threads.count(), 1u);
    EXPECT_LE(threads.count(), 3u);
  }
  EXPECT_EQ(pool.concurrency(), 1);
}

TEST(ThreadPoolTest, ANestedJobRunsOnTheThreadThatAsks) {
  ThreadPool pool(4);
  std::atomic<int> mismatches{0}, inner{0};
  pool.run(8, [&](std::int64_t) {
    EXPECT_TRUE(ThreadPool::insideJob());
    const auto outer = std::this_thread::get_id();
    pool.run(5, [&](std::int64_t) {
      if (std::this_thread::get_id() != outer) ++mismatches;
      ++inner;
    });
  });
  EXPECT_FALSE(ThreadPool::insideJob());
  EXPECT_EQ(inner.load(), 40);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ThreadPoolTest, ABodysExceptionReachesTheCallerAfterTheOtherParts) {
  ThreadPool pool(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.run(16,
                        [&](std::int64_t i) {
                          if (i == 3) throw std::runtime_error("part 3");
                          ++finished;
                        }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 15);
  // The pool is still usable.
  std::atomic<int> again{0};
  pool.run(10, [&](std::int64_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

}  // namespace
