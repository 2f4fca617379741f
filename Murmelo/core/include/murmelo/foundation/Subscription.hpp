// A registration that ends when its token is destroyed or reset.
#pragma once

#include <functional>
#include <utility>

namespace murmelo {

// Move-only. Thread safety: one token is used by one thread at a time; what
// the ending does is up to the registry that made it.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  bool active() const { return static_cast<bool>(end_); }
  // Ends the registration now; later calls do nothing.
  void reset() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

}  // namespace murmelo
