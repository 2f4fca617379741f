// Reading the core's JSON with nlohmann-json: the path of keys to the value being read, typed
// access to an object's members with the decoding rules of the program's model, and the entry that
// checks and parses one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/garrul/DecodingError.hpp"
#include "murmelo/garrul/JSONValue.hpp"
#include "murmelo/garrul/Uuid.hpp"

namespace murmelo::garrul::json {

using Json = nlohmann::json;

// The keys and indexes from the top-level value to the one being read: a chain of frames on the
// stack, turned into texts only when a decode fails.
class Path {
 public:
  Path() = default;
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}
  std::vector<std::string> components() const;

 private:
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

[[noreturn]] void fail(DecodingError::Kind kind, const Path& path, std::string description);

// Checks that `text` is UTF-8 (failing with `utf8Description` otherwise), then parses it.
Json parse(std::string_view text, const char* utf8Description);

// Any value, kept uninterpreted. Nesting deeper than 512 levels fails.
JSONValue toJSONValue(const Json& value, const Path& path);

// The members of one object, read by the model's rules: a required key must be present and not
// null (except for a JSONValue, which holds null itself); an optional key that is absent or null
// gives none; keys that are not read are ignored.
class ObjectReader {
 public:
  ObjectReader(const Json& value, const Path& path);

  const Path& path() const { return path_; }
  const Json& whole() const { return value_; }

  // Present and not null.
  bool has(std::string_view key) const;
  // The value under `key`, failing when it is absent or null.
  const Json& required(std::string_view key) const;

  std::string string(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // An integer written without fraction or exponent, within the width; read from the number itself.
  std::uint64_t u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  Uuid uuid(std::string_view key) const;
  std::optional<Uuid> optionalUuid(std::string_view key) const;
  // A required JSONValue: the key must be present; null gives null.
  JSONValue value(std::string_view key) const;
  std::optional<JSONValue> optionalValue(std::string_view key) const;

  // An array under `key`, each element read by `element(json, path)`.
  template <class F>
  auto array(std::string_view key, F element) const {
    const Json& list = required(key);
    const Path listPath(path_, key);
    if (!list.is_array()) mismatch(listPath, "an array", list);
    std::vector<decltype(element(list, listPath))> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(element(list[i], Path(listPath, i)));
    return out;
  }

  [[noreturn]] static void mismatch(const Path& path, const char* expected, const Json& found);

 private:
  const Json* find(std::string_view key) const;

  const Json& value_;
  const Path& path_;
};

}  // namespace murmelo::garrul::json
