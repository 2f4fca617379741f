/*
 * Converts between JSON values and C++ types, reporting failures as EncodingError or DecodingError
 * with the path of the value concerned. Callers parse a document with parseObject, pick its keys
 * through ObjectReader, and hand each value with its path to an as... function, which checks the
 * type before reading. Paths grow through member and element as reading goes deeper. Separate
 * helpers shorten parser errors and values for use in messages.
 */
#include "foundation/JsonCoding.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/EncodingError.hpp"

namespace vocalith::json_coding {
namespace {

DecodingError typeMismatch(const std::string& path, const char* expected, const Json& value) {
  return DecodingError(DecodingError::Kind::typeMismatch, path,
                       std::string("Expected to decode ") + expected + " but found " + value.type_name() + ".");
}

}  // namespace

// The document root has an empty path, so its keys appear without a leading dot.
std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

Json number(double value, const std::string& path) {
  // The JSON library would write infinity or NaN as null, losing the value silently, so they are
  // refused here.
  if (!std::isfinite(value)) {
    throw EncodingError(EncodingError::Kind::invalidValue, path,
                        "Unable to encode " + std::to_string(value) + " in JSON.");
  }
  return Json(value);
}

Json number(float value, const std::string& path) {
  if (!std::isfinite(value)) {
    throw EncodingError(EncodingError::Kind::invalidValue, path,
                        "Unable to encode " + std::to_string(value) + " in JSON.");
  }
  // The shortest decimal text of the float, read as a double, prints as that same text.
  char text[32];
  // For 0.1f the text is "0.1", which becomes the double 0.1; widening the float directly would
  // print 0.10000000149011612. to_chars writes no terminator, and strtod needs one.
  const auto result = std::to_chars(text, text + sizeof text, value);
  *result.ptr = '\0';
  return Json(std::strtod(text, nullptr));
}

Json parseObject(std::string_view text) {
  // With exceptions off, bad input, including empty text, yields a discarded value, so callers see
  // DecodingError instead of the library's own exception.
  Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  if (!document.is_object()) throw typeMismatch("", "an object", document);
  return document;
}

std::string parseFailure(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  // Cuts from "; last read: '" through the token's closing quote and keeps any "; expected ..."
  // part. Searching for that part from the end stops a token that contains the same words from
  // ending the cut early. Without it, everything from the token on goes.
  if (const std::size_t last = text.find("; last read: '"); last != std::string::npos) {
    const std::size_t expected = text.rfind("'; expected ");
    text.erase(last, expected != std::string::npos && expected > last ? expected + 1 - last : std::string::npos);
  }
  return text;
}

namespace {

std::string shortened(std::string text) {
  constexpr std::size_t kLength = 40;
  if (text.size() <= kLength) return text;
  // Steps back over UTF-8 continuation bytes so that no character is split: if one fills bytes 39
  // to 41, the cut falls at 39. The ellipsis comes on top of the 40 bytes.
  std::size_t end = kLength;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

}  // namespace

std::string excerpt(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8; the default one would throw while a message is
  // being built.
  return shortened(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string excerpt(const nlohmann::ordered_json& value) {
  return shortened(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string asString(const Json& value, const std::string& path) {
  if (!value.is_string()) throw typeMismatch(path, "a string", value);
  return value.get<std::string>();
}

bool asBool(const Json& value, const std::string& path) {
  if (!value.is_boolean()) throw typeMismatch(path, "a Boolean", value);
  return value.get<bool>();
}

double asDouble(const Json& value, const std::string& path) {
  if (!value.is_number()) throw typeMismatch(path, "a number", value);
  return value.get<double>();
}

float asFloat(const Json& value, const std::string& path) {
  const double d = asDouble(value, path);
  // Checked before the cast, since converting a double beyond the float range is undefined; 1e39
  // is refused here. Lost precision is accepted.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Parsed JSON number <" + value.dump() + "> does not fit in a 32-bit float.");
  }
  return static_cast<float>(d);
}

std::int64_t asInt64(const Json& value, const std::string& path) {
  // is_number_integer() is also true for unsigned values, which the parser uses for non-negative
  // integers, so they are excluded here and range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (value.is_number_float()) {
    // The bounds are -2^63, which fits, and 2^63, which does not, hence the strict upper
    // comparison. 2.5 or 1e19 falls through to the final throw.
    const double d = value.get<double>();
    // Integral values written with a fraction or an exponent (3.0, 1e3) still fit.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  } else {
    throw typeMismatch(path, "an integer", value);
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                      "Parsed JSON number <" + value.dump() + "> does not fit in a 64-bit integer.");
}

const Json& asArray(const Json& value, const std::string& path) {
  if (!value.is_array()) throw typeMismatch(path, "an array", value);
  return value;
}

const Json& asObject(const Json& value, const std::string& path) {
  if (!value.is_object()) throw typeMismatch(path, "an object", value);
  return value;
}

std::vector<std::string> asStringArray(const Json& value, const std::string& path) {
  std::vector<std::string> out;
  const Json& array = asArray(value, path);
  out.reserve(array.size());
  // The index goes into the path, so a bad third item under "tags" is reported as "tags[2]". The
  // first bad item ends the read.
  for (std::size_t i = 0; i < array.size(); ++i) out.push_back(asString(array[i], element(path, i)));
  return out;
}

// Keeps a reference to the object, which must outlive the reader. Check the value with asObject
// first: lookups in a non-object find nothing and would be reported as missing keys.
ObjectReader::ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

const Json& ObjectReader::required(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  if (it == object_.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, path(key),
                        "No value associated with key \"" + std::string(key) + "\".");
  }
  // Null gets its own error kind, so callers can tell it from an absent key.
  if (it->is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, path(key),
                        "Expected a value for key \"" + std::string(key) + "\" but found null.");
  }
  return *it;
}

const Json* ObjectReader::optional(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return nullptr;
  // Points into the object given to the constructor, so it is valid only while that object lives
  // unchanged.
  return &*it;
}

}  // namespace vocalith::json_coding
