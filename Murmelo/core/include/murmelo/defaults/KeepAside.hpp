// A stored value that could not be read in full is never written over: it is
// first copied to a key of its own beside it, "<key>.damaged-<local time>"
// (with "-2", "-3", ... when that key is taken), as the settings file itself
// is kept aside when it is damaged.
#pragma once

#include <string>
#include <string_view>

#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

// Stores `value` under a new key beside `key` and returns that key. Throws
// UserDefaultsError; nothing is then stored.
std::string keepAside(UserDefaults& defaults, std::string_view key, const DefaultsValue& value);

}  // namespace murmelo
