#include "ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace mlrt::detail {
namespace {

// Set on workers and on a caller while it helps with its own job: nested
// calls then run inline instead of queueing behind the job that waits on them.
thread_local bool insidePool = false;

}  // namespace

struct ThreadPool::Job {
  Job(const std::function<void(std::int64_t)>& b, std::int64_t n) : body(b), count(n) {}
  const std::function<void(std::int64_t)>& body;
  const std::int64_t count;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> finished{0};
  std::mutex mutex;
  std::condition_variable done;
  std::exception_ptr error;
};

bool ThreadPool::insideJob() { return insidePool; }

ThreadPool::ThreadPool(int concurrency) {
  for (int i = 1; i < concurrency; ++i) workers_.emplace_back([this] { workerLoop(); });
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
      job.done.notify_all();
    }
  }
}

void ThreadPool::workerLoop() {
  insidePool = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->count) {
      jobs_.pop_front();
      continue;
    }
    lock.unlock();
    work(*job);
    lock.lock();
  }
}

void ThreadPool::run(std::int64_t count, const std::function<void(std::int64_t)>& body) {
  if (count <= 0) return;
  if (count == 1 || workers_.empty() || insidePool) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto job = std::make_shared<Job>(body, count);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  const auto helpers = std::min<std::int64_t>(count - 1, static_cast<std::int64_t>(workers_.size()));
  if (helpers == static_cast<std::int64_t>(workers_.size())) {
    wake_.notify_all();
  } else {
    for (std::int64_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  insidePool = true;
  work(*job);
  insidePool = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
  std::unique_lock lock(job->mutex);
  job->done.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == count; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace mlrt::detail
