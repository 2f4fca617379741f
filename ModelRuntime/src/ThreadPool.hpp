// The runtime's worker threads. OpenBLAS itself runs single-threaded (see
// Blas.cpp): large products are split here instead, so that small products
// never pay for waking threads and concurrent predictions share one set of
// workers rather than each bringing its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/function_ref.hpp"

namespace mlrt::detail {

// One look of a thread that spins for another's progress: tells the core (and
// a hyperthread sibling) that this one waits.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Thread safety: run(), grow() and setLimit() may be called from any number
// of threads at once; jobs queue and share the workers. A body runs
// concurrently with the other parts of its job, so it must only touch what
// its index owns. The pool itself is made once (workerPool()) and lives
// until exit; destroying it while a run() is in progress is not allowed.
class ThreadPool {
 public:
  // `concurrency` counts the calling thread: concurrency - 1 workers.
  explicit ThreadPool(int concurrency);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The threads a job of the calling thread may use, the caller included:
  // all of them unless a lower limit is set (the calling thread's Session
  // limit, else the pool's).
  int concurrency() const;
  int size() const { return size_.load(std::memory_order_acquire); }
  // At most `threads` (at least 1) take part in each job from now on.
  void setLimit(int threads) { limit_.store(std::max(1, threads), std::memory_order_relaxed); }
  // Adds workers until the pool holds `threads` threads in all.
  void grow(int threads);
  // True on a worker, and on a caller while it runs parts of its own job.
  static bool insideJob();
  // True on the pool's own threads.
  static bool onWorker();

  // Marks a thread that runs jobs one after another (a prediction) for its
  // lifetime. Workers watch for the next job only while at most one such
  // thread is active: with several, the cores are better left to them. A
  // `limit` above 0 caps the threads of the jobs this thread runs meanwhile
  // (a model's own setting), in place of the pool's limit.
  class Session {
   public:
    explicit Session(int limit = 0);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    int outerLimit_;
  };

  // Runs body(0) ... body(count - 1), on the calling thread and on idle
  // workers, and returns when all are done. A call from inside a body runs
  // its parts on the calling thread alone. The first exception is rethrown.
  void run(std::int64_t count, support::function_ref<void(std::int64_t)> body);

 private:
  struct Job;
  void workerLoop();
  std::shared_ptr<Job> nextJob();
  static void work(Job& job);

  std::vector<std::thread> workers_;  // under mutex_
  std::atomic<int> size_{1};          // workers_.size() + 1
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  // Jobs queued, read without the lock by workers that wait for one.
  std::atomic<int> queued_{0};
  int sleeping_ = 0;  // workers blocked on wake_
  // Workers watching for the next job without the lock.
  std::atomic<int> watching_{0};
  std::atomic<int> limit_{1 << 30};
  bool stopping_ = false;
};

}  // namespace mlrt::detail
