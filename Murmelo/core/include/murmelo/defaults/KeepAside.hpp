// A stored value that could not be read in full, or was never read, is never
// written over: it is first copied to a key of its own beside it,
// "<key>.damaged-<local time>" (with "-2", "-3", ... when that key is taken),
// as the settings file itself is kept aside when it is damaged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murmelo/seams/UserDefaults.hpp"

namespace unilog {
class Logger;
}

namespace murmelo {

// Stores `value` under a new key beside `key` and returns that key. Throws
// UserDefaultsError; nothing is then stored.
std::string keepAside(UserDefaults& defaults, std::string_view key, const DefaultsValue& value);

// For an object that loads a list from one key and writes it back whole:
// remembers the stored value it last read in full or wrote, so that any
// other value found there when it writes (one read only in part, or one it
// never saw, as when the settings file could not be read when it loaded) is
// kept aside first.
class KnownStoredValue {
 public:
  // `what` names the list in log lines ("the stored <what> ...").
  KnownStoredValue(std::string key, std::string what) : key_(std::move(key)), what_(std::move(what)) {}

  // After a load: the value found (none when absent) and whether all of it was read.
  void loaded(const std::optional<DefaultsValue>& found, bool readInFull);
  // Stores `value`, after keeping aside (and telling `log`) a stored value
  // that is not the known one. Throws UserDefaultsError; nothing is then
  // written over the stored value.
  void store(UserDefaults& defaults, DefaultsValue value, const unilog::Logger& log);

 private:
  std::string key_;
  std::string what_;
  std::optional<DefaultsValue> known_;       // none: absent
  std::optional<DefaultsValue> readInPart_;  // as loaded, when not read in full
};

}  // namespace murmelo
