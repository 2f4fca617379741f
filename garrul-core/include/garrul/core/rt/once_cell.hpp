// A cell written at most once, safe to race on: the first successful
// initialiser wins, concurrent callers wait for it, and an initialiser that
// throws leaves the cell empty so that a later call tries again.
//
// Thread safety: a shared cell may be read and initialised from any threads and tasks at once.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace garrul::core::rt {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <class F>
  T& get_or_init(F&& init) {
    if (T* v = get()) return *v;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace garrul::core::rt
