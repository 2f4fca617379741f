// User defaults in memory, with change notices on a main queue.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo::testing {

// Thread safe. A notice is posted after every set or remove that changes a
// value (not for equal values), as the file store does.
class MemoryUserDefaults final : public UserDefaults {
 public:
  explicit MemoryUserDefaults(MainQueue& queue) : queue_(queue) {}

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void set(std::string_view key, DefaultsValue value) override;
  void remove(std::string_view key) override;
  Subscription observe(std::function<void()> onChange) override;

  // Every stored key, in order.
  std::vector<std::string> keys() const;
  // Counts of set and remove calls, changing or not.
  std::size_t writes() const;
  // The next write throws UserDefaultsError::writeFailed and changes nothing.
  void failNextWrite();
  // Changes a value as another process would: with a notice, not a write.
  void setFromOutside(std::string_view key, std::optional<DefaultsValue> value);

 private:
  void notify();
  struct Registry {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers;
  };

  MainQueue& queue_;
  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue, std::less<>> values_;
  std::size_t writes_ = 0;
  bool failNext_ = false;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace murmelo::testing
