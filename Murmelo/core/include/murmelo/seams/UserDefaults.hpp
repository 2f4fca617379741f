// The user's settings: typed values under text keys, with a change notice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "vocalith/foundation/Error.hpp"

namespace murmelo {

using Bytes = std::vector<std::uint8_t>;

// One stored value: Boolean, integer, double, text or data. An absent value
// is an empty optional wherever values are read.
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, Bytes>;

enum class UserDefaultsErrorKind { writeFailed, invalidValue };

// A value that cannot be stored, or a store that cannot be written; the
// stored values are then as they were before the call.
class UserDefaultsError : public vocalith::ErrorInfo<UserDefaultsError, UserDefaultsErrorKind> {
 public:
  static UserDefaultsError writeFailed(std::string detail) {
    return make(Kind::writeFailed, [&](UserDefaultsError& e) { e.detail_ = std::move(detail); });
  }
  static UserDefaultsError invalidValue(std::string detail) {
    return make(Kind::invalidValue, [&](UserDefaultsError& e) { e.detail_ = std::move(detail); });
  }
  const std::string& detail() const { return detail_; }
  std::string describe() const {
    return (kind() == Kind::writeFailed ? "The settings could not be saved: " : "The value cannot be stored: ") +
           detail_;
  }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string detail_;
};

// Values are read at the moment of use: callers keep no copies.
// Thread safety: every operation may be called from any thread; observers are
// called on the main queue.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
  // Throws UserDefaultsError.
  virtual void set(std::string_view key, DefaultsValue value) = 0;
  // Throws UserDefaultsError. Removing an absent key does nothing.
  virtual void remove(std::string_view key) = 0;
  // `onChange` runs on the main queue after each change of any value, made
  // here or by another process, until the subscription ends.
  virtual Subscription observe(std::function<void()> onChange) = 0;
  // Why the stored values cannot be read just now, or none when they can.
  // While they cannot, values read as they were last read (absent when they
  // never were) and nothing is stored: an absent value then says nothing of
  // what the person chose.
  virtual std::optional<std::string> readFailure() const { return std::nullopt; }

  // Typed reads. A Boolean reads true from true, a non-zero number, or the
  // text "true", "yes" or "1" (any case); absent and everything else is false.
  bool boolValue(std::string_view key) const;
  // An integer, a double (truncated), a Boolean (0 or 1) or decimal text; else 0.
  std::int64_t integerValue(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  // Text values only: a number or data is no text.
  std::optional<std::string> stringValue(std::string_view key) const;
  // Data values only: text is never read back as data.
  std::optional<Bytes> dataValue(std::string_view key) const;
};

}  // namespace murmelo
