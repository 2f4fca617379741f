/*
 * Protects a defaults value from being overwritten before it was read in full. `loaded` records
 * what a read gave, and `store` compares that with what the key holds now, copying a differing
 * value to a fresh key through `keepAside` before it writes.
 */
#include "murmelo/defaults/KeepAside.hpp"

#include <array>
#include <ctime>

#include "unilog/Log.hpp"

namespace murmelo {

std::string keepAside(UserDefaults& defaults, std::string_view key, const DefaultsValue& value) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string(key) + ".damaged-" + stamp.data();
  std::string aside = base;
  // With the base name and "-2" both taken, the loop stops at "-3", so an earlier copy is not
  // overwritten.
  for (int n = 2; defaults.value(aside); ++n) aside = base + "-" + std::to_string(n);
  defaults.set(aside, value);
  return aside;
}

void KnownStoredValue::loaded(const std::optional<DefaultsValue>& found, bool readInFull) {
  known_ = readInFull ? found : std::nullopt;
  readInPart_ = readInFull ? std::nullopt : found;
}

void KnownStoredValue::store(UserDefaults& defaults, DefaultsValue value, const unilog::Logger& log) {
  const std::optional<DefaultsValue> stored = defaults.value(key_);
  // After a partial read known_ is empty, so whatever is stored counts as different.
  if (stored && stored != known_) {
    const std::string aside = keepAside(defaults, key_, *stored);
    log.notice("kept the stored " + what_ +
               (stored == readInPart_ ? " that could not be read in full as " : " that had not been read as ") + aside);
    // Kept once: a write that fails after this is tried again without
    // keeping a second copy.
    known_ = stored;
    readInPart_.reset();
  }
  defaults.set(key_, value);
  known_ = std::move(value);
}

}  // namespace murmelo
