/*
 * Keeps the values in a map under one mutex and the observers in a shared registry under another.
 * A change is made under the first lock, and the notice is posted after it is released. The notice
 * carries no key, so observers read the values they need themselves. Queued notices and
 * subscriptions hold the registry weakly and do nothing once the store is gone.
 */
#include "murmelo/testing/MemoryUserDefaults.hpp"

#include <vector>

namespace murmelo::testing {

std::optional<DefaultsValue> MemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> MemoryUserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

void MemoryUserDefaults::set(std::string_view key, DefaultsValue value) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    ++writes_;
    // The failure is used up by the next set or remove, whichever comes first. That call still
    // counts as a write, and throwing here leaves the value as it was.
    if (std::exchange(failNext_, false)) throw UserDefaultsError::writeFailed("a test asked for it");
    // value is copied here because the comparison below still needs it. Setting 1, 1 and 2 under a
    // new key counts three writes but posts two notices.
    auto [entry, inserted] = values_.try_emplace(std::string(key), value);
    changed = inserted || !(entry->second == value);
    entry->second = std::move(value);
  }
  if (changed) notify();
}

void MemoryUserDefaults::remove(std::string_view key) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (std::exchange(failNext_, false)) throw UserDefaultsError::writeFailed("a test asked for it");
    const auto found = values_.find(key);
    if (found != values_.end()) {
      values_.erase(found);
      changed = true;
    }
  }
  if (changed) notify();
}

// Posts a notice even when the value is equal or the key was absent, and leaves a failure asked
// for by failNextWrite() waiting.
void MemoryUserDefaults::setFromOutside(std::string_view key, std::optional<DefaultsValue> value) {
  {
    std::lock_guard lock(mutex_);
    if (value) {
      values_.insert_or_assign(std::string(key), std::move(*value));
    } else if (const auto found = values_.find(key); found != values_.end()) {
      values_.erase(found);
    }
  }
  notify();
}

Subscription MemoryUserDefaults::observe(std::function<void()> onChange) {
  std::uint64_t id;
  {
    std::lock_guard lock(registry_->mutex);
    id = registry_->next++;
    registry_->observers.emplace(id, std::make_shared<std::function<void()>>(std::move(onChange)));
  }
  return Subscription([weak = std::weak_ptr<Registry>(registry_), id] {
    if (auto registry = weak.lock()) {
      std::lock_guard lock(registry->mutex);
      registry->observers.erase(id);
    }
  });
}

std::size_t MemoryUserDefaults::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void MemoryUserDefaults::failNextWrite() {
  std::lock_guard lock(mutex_);
  failNext_ = true;
}

void MemoryUserDefaults::notify() {
  queue_.post([weak = std::weak_ptr<Registry>(registry_)] {
    const auto registry = weak.lock();
    if (!registry) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> current;
    {
      std::lock_guard lock(registry->mutex);
      // Copied when the job runs, not when it was posted, so an observer added in between is told
      // too. The shared pointers keep a function alive if it ends its own subscription while
      // running.
      current.assign(registry->observers.begin(), registry->observers.end());
    }
    for (const auto& [id, observer] : current) {
      bool registered;
      {
        std::lock_guard lock(registry->mutex);
        // Asked again before each call, so an observer removed by an earlier one in this round is
        // skipped. The lock is released before the call, which lets observers subscribe and
        // unsubscribe.
        registered = registry->observers.contains(id);
      }
      if (registered) (*observer)();
    }
  });
}

}  // namespace murmelo::testing
