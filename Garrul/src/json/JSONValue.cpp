/*
 * Gives typed access to a JSON value held in a variant and turns it into text. The accessors
 * report a wrong kind as none or a null pointer instead of throwing. Writing goes through
 * toNlohmann, which rebuilds the tree in nlohmann's form, and then dumpCompact, so dump() passes
 * on the exceptions of both.
 */
#include "murmelo/garrul/JSONValue.hpp"

#include <cmath>
#include <stdexcept>

#include "json/Writer.hpp"

namespace murmelo::garrul {

// Hands the free function toNlohmann the variant itself and the name of its number type.
struct JSONValueAccess {
  static const auto& value(const JSONValue& v) { return v.value_; }
  using Number = JSONValue::Number;
};

// The case numbers are the positions of the alternatives in value_, so reordering that variant
// means changing this switch too.
JSONValue::Kind JSONValue::kind() const noexcept {
  switch (value_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2: return Kind::number;
    case 3: return Kind::string;
    case 4: return Kind::array;
    default: return Kind::object;
  }
}

std::optional<bool> JSONValue::boolValue() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

// A double cannot hold all integers above 2^53; toNlohmann therefore writes exact integers from
// the magnitude, not from this value.
std::optional<double> JSONValue::numberValue() const {
  if (const auto* n = std::get_if<Number>(&value_)) return n->value;
  return std::nullopt;
}

// These three point into the value itself, so the pointers last no longer than it does.
const std::string* JSONValue::stringValue() const { return std::get_if<std::string>(&value_); }
const JSONValue::Array* JSONValue::arrayValue() const { return std::get_if<Array>(&value_); }
const JSONValue::Object* JSONValue::objectValue() const { return std::get_if<Object>(&value_); }

bool operator==(const JSONValue& a, const JSONValue& b) { return a.value_ == b.value_; }

std::string JSONValue::dump() const { return json::dumpCompact(json::toNlohmann(*this)); }

namespace json {

nlohmann::json toNlohmann(const JSONValue& value) {
  const auto& v = JSONValueAccess::value(value);
  switch (value.kind()) {
    case JSONValue::Kind::null: return nullptr;
    case JSONValue::Kind::boolean: return std::get<bool>(v);
    case JSONValue::Kind::number: {
      const auto& n = std::get<JSONValueAccess::Number>(v);
      if (n.exact) {
        if (!n.negative) return n.magnitude;
        // Subtracting 1 before the cast lets the lowest integer through: magnitude 2^63 becomes
        // 2^63-1, which fits, then -(2^63-1), then -2^63. Likewise 5 becomes 4, -4, -5.
        return static_cast<std::int64_t>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
      }
      // nlohmann would write NaN or infinity as null without complaint, so they are stopped here.
      if (!std::isfinite(n.value)) throw std::invalid_argument("a number that JSON cannot hold");
      return n.value;
    }
    case JSONValue::Kind::string: return std::get<std::string>(v);
    case JSONValue::Kind::array: {
      auto out = nlohmann::json::array();
      for (const auto& element : std::get<JSONValue::Array>(v)) out.push_back(toNlohmann(element));
      return out;
    }
    case JSONValue::Kind::object: {
      auto out = nlohmann::json::object();
      for (const auto& [key, member] : std::get<JSONValue::Object>(v)) out[key] = toNlohmann(member);
      return out;
    }
  }
  return nullptr;
}

std::string dumpCompact(const nlohmann::json& value) {
  // Strict: a text that is not UTF-8 throws instead of being replaced.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace json
}  // namespace murmelo::garrul
