// Private helpers for the JSON forms of the package's records: numbers in
// their shortest form, and readers that fail with DecodingError naming the
// value. Only .cpp files include this (it pulls in the JSON library).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct ASRPerformanceMetrics;
struct TokenTiming;

namespace json_coding {

using Json = nlohmann::ordered_json;

std::string member(const std::string& path, std::string_view key);  // "a.b"
std::string element(const std::string& path, std::size_t index);    // "a[3]"

// Numbers as JSON values; a value JSON cannot hold (infinite, not a number)
// throws EncodingError. A 32-bit float is written with the fewest digits that
// read back as the same float.
Json number(double value, const std::string& path);
Json number(float value, const std::string& path);

// The document, which must be a JSON object.
Json parseObject(std::string_view text);

// A JSON parser's error as a reason for a message: its text without the
// library's code and without the token it was reading, which may be long and
// need not be UTF-8 ("parse error at line 1, column 4: syntax error ...").
std::string parseFailure(const nlohmann::json::exception& error);

// A value as JSON text for a message, cut after 40 bytes (at the start of a
// character) with "…": a file's keys and values may be of any length.
std::string excerpt(const nlohmann::json& value);
std::string excerpt(const nlohmann::ordered_json& value);

std::string asString(const Json& value, const std::string& path);
double asDouble(const Json& value, const std::string& path);
float asFloat(const Json& value, const std::string& path);
std::int64_t asInt64(const Json& value, const std::string& path);
bool asBool(const Json& value, const std::string& path);
const Json& asArray(const Json& value, const std::string& path);
const Json& asObject(const Json& value, const std::string& path);
std::vector<std::string> asStringArray(const Json& value, const std::string& path);

// Keys of one object: required ones must be present and not null; optional
// ones that are missing or null give none. Other keys are ignored.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path);
  const Json& required(std::string_view key) const;
  const Json* optional(std::string_view key) const;
  std::string path(std::string_view key) const { return member(path_, key); }

 private:
  const Json& object_;
  std::string path_;
};

// Records nested inside other records.
Json encode(const ASRPerformanceMetrics& metrics, const std::string& path);
ASRPerformanceMetrics decodePerformanceMetrics(const Json& value, const std::string& path);
Json encode(const TokenTiming& timing, const std::string& path);
TokenTiming decodeTokenTiming(const Json& value, const std::string& path);

}  // namespace json_coding
}  // namespace vocalith
