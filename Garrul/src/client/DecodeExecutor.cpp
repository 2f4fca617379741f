/*
 * Runs posted work on two detached threads that take tasks in posting order from one mutex-guarded
 * queue.
 */
#include "client/DecodeExecutor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace murmelo::garrul {

namespace {

class WorkerQueue final : public Executor {
 public:
  explicit WorkerQueue(unsigned threads) {
    // The members are initialized before this body runs, so a thread may enter run() at once.
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
  }

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    ready_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !work_.empty(); });
        work = std::move(work_.front());
        work_.pop_front();
      }
      // Called with the mutex released, so a task may post() further work. A task must not throw:
      // nothing here catches it.
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

}  // namespace

Executor& decodeExecutor() {
  static auto* queue = new WorkerQueue(2);
  return *queue;
}

}  // namespace murmelo::garrul
