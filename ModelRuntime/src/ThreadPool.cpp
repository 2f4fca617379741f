#include "ThreadPool.hpp"

#include "Blas.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace mlrt::detail {
namespace {

// Set on workers and on a caller while it helps with its own job: nested
// calls then run inline instead of queueing behind the job that waits on them.
thread_local bool insidePool = false;

// A prediction runs its split operations one after another, a few to a few
// hundred microseconds apart (the caller may still run its last part of a
// large product while the others have none left): a worker that has just
// finished one, and a caller that waits for the last parts of its own, watch
// for a while before blocking, since waking a blocked thread costs tens of
// microseconds, and the caller wakes them one after another.
constexpr auto kWatch = std::chrono::microseconds(1000);
// After this long a watching thread yields its core between looks: a thread
// that has work (a concurrent prediction, another process) then runs.
constexpr auto kSpin = std::chrono::microseconds(20);

std::atomic<int> sessions{0};
// A worker's place among its pool's workers (0 …), -1 on other threads.
// Only the first limit − 1 watch for jobs: with a lower limit the others
// would keep cores busy (and slow the working ones) for nothing.
thread_local int workerIndex = -1;
// The limit of the calling thread's Session, 0 for none.
thread_local int sessionLimit = 0;

using Clock = std::chrono::steady_clock;

// The queue's lock is held for a few instructions at a time, but when a job
// comes every watching worker reaches for it at once: a thread that blocked
// on it would take as long to wake as a sleeping worker. Spin for it first.
std::unique_lock<std::mutex> lockSoon(std::mutex& mutex) {
  for (int i = 0; i < 1000; ++i) {
    if (mutex.try_lock()) return std::unique_lock(mutex, std::adopt_lock);
    cpuRelax();
  }
  return std::unique_lock(mutex);
}

// Calls ready() until it is true or `until` has passed; true when it became true.
template <typename Ready>
bool watch(Clock::time_point until, Ready&& ready) {
  const auto start = Clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    const auto now = Clock::now();
    if (now >= until) return false;
    if (now - start >= kSpin) std::this_thread::yield();
  }
}

}  // namespace

struct ThreadPool::Job {
  Job(support::function_ref<void(std::int64_t)> b, std::int64_t n) : body(b), count(n) {}
  support::function_ref<void(std::int64_t)> body;
  const std::int64_t count;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> finished{0};
  std::mutex mutex;
  std::condition_variable done;
  bool waiting = false;  // the caller blocks on `done` (under `mutex`)
  int helpers = 0;       // workers that joined (under the pool's mutex)
  int maxHelpers = 0;
  std::exception_ptr error;
};

bool ThreadPool::insideJob() { return insidePool; }
bool ThreadPool::onWorker() { return workerIndex >= 0; }

ThreadPool::ThreadPool(int concurrency) { grow(concurrency); }

int ThreadPool::concurrency() const {
  const int limit = sessionLimit > 0 ? sessionLimit : limit_.load(std::memory_order_relaxed);
  return std::min(size(), limit);
}

void ThreadPool::grow(int threads) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  for (int i = static_cast<int>(workers_.size()) + 1; i < threads; ++i)
    workers_.emplace_back([this, i] {
      workerIndex = i - 1;
      workerLoop();
    });
  size_.store(static_cast<int>(workers_.size()) + 1, std::memory_order_release);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::work(Job& job) {
  for (;;) {
    const std::int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    try {
      job.body(i);
    } catch (...) {
      std::lock_guard lock(job.mutex);
      if (!job.error) job.error = std::current_exception();
    }
    if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
      std::lock_guard lock(job.mutex);
      if (job.waiting) job.done.notify_all();
    }
  }
}

ThreadPool::Session::Session(int limit) : outerLimit_(sessionLimit) {
  sessions.fetch_add(1, std::memory_order_relaxed);
  if (limit > 0) sessionLimit = limit;
}

ThreadPool::Session::~Session() {
  sessionLimit = outerLimit_;
  sessions.fetch_sub(1, std::memory_order_relaxed);
}

// The oldest job with parts left, or null when the pool stops.
std::shared_ptr<ThreadPool::Job> ThreadPool::nextJob() {
  const auto until = Clock::now() + kWatch;
  // A worker may watch while its place is within the limit and no other
  // prediction runs, for kWatch after its last part.
  const auto mayWatch = [&] {
    return workerIndex < limit_.load(std::memory_order_relaxed) - 1 && sessions.load(std::memory_order_relaxed) <= 1 &&
           Clock::now() < until;
  };
  for (;;) {
    if (mayWatch()) {
      watching_.fetch_add(1, std::memory_order_relaxed);
      watch(until, [&] {
        return queued_.load(std::memory_order_acquire) > 0 || sessions.load(std::memory_order_relaxed) > 1;
      });
      watching_.fetch_sub(1, std::memory_order_relaxed);
    }
    std::unique_lock lock = lockSoon(mutex_);
    // Jobs whose parts are all taken, or that have all the helpers their
    // limit allows, leave the queue.
    while (!jobs_.empty() && (jobs_.front()->next.load(std::memory_order_relaxed) >= jobs_.front()->count ||
                              jobs_.front()->helpers >= jobs_.front()->maxHelpers)) {
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (stopping_) return nullptr;
    if (!jobs_.empty()) {
      ++jobs_.front()->helpers;
      return jobs_.front();
    }
    // The queue held only jobs whose parts were all taken (the one this
    // worker just left, often): watch on rather than sleep through the
    // next job's start.
    if (mayWatch()) continue;
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
  }
}

void ThreadPool::workerLoop() {
  insidePool = true;
  while (std::shared_ptr<Job> job = nextJob()) work(*job);
}

void ThreadPool::run(std::int64_t count, support::function_ref<void(std::int64_t)> body) {
  if (count <= 0) return;
  if (count == 1 || size() == 1 || insidePool) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto job = std::make_shared<Job>(body, count);
  job->maxHelpers = concurrency() - 1;
  if (job->maxHelpers == 0) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  int sleeping;
  {
    const std::unique_lock lock = lockSoon(mutex_);
    jobs_.push_back(job);
    queued_.fetch_add(1, std::memory_order_release);
    sleeping = sleeping_;
  }
  // Watching workers see the job without being woken; only as many sleepers
  // wake as the job can take beside them.
  const std::int64_t wanted =
      std::min<std::int64_t>(count - 1, job->maxHelpers) - watching_.load(std::memory_order_relaxed);
  if (sleeping > 0 && wanted > 0) {
    if (wanted >= sleeping) {
      wake_.notify_all();
    } else {
      for (std::int64_t i = 0; i < wanted; ++i) wake_.notify_one();
    }
  }
  insidePool = true;
  work(*job);
  insidePool = false;
  {
    const std::unique_lock lock = lockSoon(mutex_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) {
      jobs_.erase(it);
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  const auto allDone = [&] { return job->finished.load(std::memory_order_acquire) == count; };
  WaitTimer waiting;
  if (!watch(Clock::now() + kWatch, allDone)) {
    std::unique_lock lock(job->mutex);
    job->waiting = true;
    job->done.wait(lock, allDone);
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace mlrt::detail
