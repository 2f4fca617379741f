// Any JSON value, kept uninterpreted: tool inputs and outputs, suggestions, models and efforts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmelo::garrul {

class JSONValue {
 public:
  enum class Kind : std::uint8_t { boolean, number, string, array, object, null };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;

  JSONValue() noexcept = default;  // null
  JSONValue(std::nullptr_t) noexcept {}
  JSONValue(bool value) : value_(value) {}
  JSONValue(double value) : value_(Number{value, false, false, 0}) {}
  // An integer keeps its exact digits for writing; it compares as a double.
  template <std::integral I>
  requires(!std::same_as<I, bool>) JSONValue(I value) : value_(integer(value)) {}
  JSONValue(std::string value) : value_(std::move(value)) {}
  JSONValue(const char* value) : value_(std::string(value)) {}
  JSONValue(std::string_view value) : value_(std::string(value)) {}
  JSONValue(Array value) : value_(std::move(value)) {}
  JSONValue(Object value) : value_(std::move(value)) {}

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::null; }
  // The value of each kind; none (or null) for a value of another kind.
  std::optional<bool> boolValue() const;
  std::optional<double> numberValue() const;
  const std::string* stringValue() const;
  const Array* arrayValue() const;
  const Object* objectValue() const;

  // Compact JSON text, object members in key order. Throws std::invalid_argument for a number that
  // JSON cannot hold (not finite) or a text that is not valid UTF-8.
  std::string dump() const;

  // Numbers compare as double-precision values; texts by content; arrays in order; objects by key
  // set and values.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  friend struct JSONValueAccess;
  struct Number {
    double value;
    bool exact;     // an integer whose digits are kept in `magnitude`
    bool negative;  // of an exact integer
    std::uint64_t magnitude;
    friend bool operator==(const Number& a, const Number& b) { return a.value == b.value; }
  };
  template <class I>
  static Number integer(I value) {
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) {
        const auto magnitude = static_cast<std::uint64_t>(-(static_cast<std::int64_t>(value) + 1)) + 1;
        return Number{static_cast<double>(value), true, true, magnitude};
      }
    }
    return Number{static_cast<double>(value), true, false, static_cast<std::uint64_t>(value)};
  }

  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> value_;
};

}  // namespace murmelo::garrul
