#pragma once

// A JSON value held whole: the form in which the core keeps tool inputs, outputs and the
// parts of agent output that it does not read into records. Objects keep their members in
// ascending byte order of their keys, each key once (a later duplicate wins); integers that
// fit 64 bits stay exact, every other number is a 64-bit float.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace garrul::core::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// Asks the Value(Object, ...) constructor to keep members as given (order and duplicates);
// used for buffered members that a record reader still has to match, never for held values.
struct InDocumentOrder {};

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I n)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  // Sorts the members by key; of equal keys the last one stays.
  Value(Object o);
  Value(Object o, InDocumentOrder) noexcept : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_number() const noexcept { return type() == Type::Int || type() == Type::UInt || type() == Type::Double; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Accessors: null when the value has another type.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* as_uint() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const double* as_double() const noexcept { return std::get_if<double>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // The member named `key` of an object held in key order; null when absent or not an object.
  const Value* find(std::string_view key) const noexcept;

  // Restores key order and single keys in this value and every value inside it.
  void canonicalize();

  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Sorts members by key, keeping the last of equal keys; does not descend.
void canonicalize_members(Object& members);

}  // namespace garrul::core::json
