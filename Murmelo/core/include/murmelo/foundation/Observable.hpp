// A value whose observers hear of every real change: storing a value equal to
// the current one stores it silently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"

namespace murmelo {

// Main thread only. Observers may subscribe and unsubscribe while being
// notified; one registered during a notification hears only later changes.
template <typename T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the plain field

  // True when the value changed (and the observers were told).
  bool set(const T& value) { return assign(value); }
  bool set(T&& value) { return assign(std::move(value)); }
  Observable& operator=(const T& value) {
    assign(value);
    return *this;
  }
  Observable& operator=(T&& value) {
    assign(std::move(value));
    return *this;
  }

  Subscription observe(Observer observer) {
    const std::uint64_t id = registry_->next++;
    registry_->observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return Subscription([weak = std::weak_ptr<Registry>(registry_), id] {
      if (auto registry = weak.lock()) std::erase_if(registry->observers, [&](const auto& e) { return e.first == id; });
    });
  }

 private:
  template <typename U>
  bool assign(U&& value) {
    const bool changed = !(value_ == value);
    value_ = std::forward<U>(value);
    if (!changed) return false;
    const auto current = registry_->observers;  // a copy: observers may change the list
    for (const auto& [id, observer] : current) {
      if (registry_->contains(id)) (*observer)(value_);
    }
    return true;
  }

  struct Registry {
    std::uint64_t next = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers;
    bool contains(std::uint64_t id) const {
      for (const auto& e : observers)
        if (e.first == id) return true;
      return false;
    }
  };
  T value_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace murmelo
