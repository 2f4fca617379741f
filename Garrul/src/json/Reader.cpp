/*
 * Turns the core's JSON text into typed values and reports each failure with the path to the
 * offending value. A text goes through parse first; an ObjectReader over the resulting document
 * then hands out members, or toJSONValue copies a subtree as it is. Failures go through fail,
 * which throws DecodingError. Readers and paths only refer to the document and to their parent
 * paths, so these must stay alive while a decode runs.
 */
#include "json/Reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/utf8.hpp"

namespace murmelo::garrul::json {

namespace {

// Bounds the recursion of convert, and with it the stack. The outermost array or object has depth
// 0, so 512 nested ones pass and the 513th fails. The messages below spell the number out and must
// change with it.
constexpr int kMaxDepth = 512;

// nlohmann's message without its "[json.exception....] " prefix.
std::string parseMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

JSONValue convert(const Json& v, const Path& path, int depth) {
  switch (v.type()) {
    case Json::value_t::null: return JSONValue();
    case Json::value_t::boolean: return JSONValue(v.get<bool>());
    // nlohmann stores 7 as unsigned, -7 as a signed integer, and 7.0 or an integer too large for
    // 64 bits as a float. Separate cases keep integers from passing through a double.
    case Json::value_t::number_unsigned: return JSONValue(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return JSONValue(v.get<std::int64_t>());
    case Json::value_t::number_float: return JSONValue(v.get<double>());
    case Json::value_t::string: return JSONValue(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (depth >= kMaxDepth) fail(DecodingError::Kind::dataCorrupted, path, "nested deeper than 512 levels");
      JSONValue::Array out;
      out.reserve(v.size());
      // The temporary Path lives until the whole push_back expression ends, so the deeper frames
      // that point to it stay valid during the recursion.
      for (std::size_t i = 0; i < v.size(); ++i) out.push_back(convert(v[i], Path(path, i), depth + 1));
      return JSONValue(std::move(out));
    }
    case Json::value_t::object: {
      if (depth >= kMaxDepth) fail(DecodingError::Kind::dataCorrupted, path, "nested deeper than 512 levels");
      JSONValue::Object out;
      for (const auto& [key, member] : v.items()) out.emplace(key, convert(member, Path(path, key), depth + 1));
      return JSONValue(std::move(out));
    }
    // Covers nlohmann's own additions, binary and discarded values.
    default: break;
  }
  fail(DecodingError::Kind::dataCorrupted, path, "a value that JSON does not have");
}

// The text is written from the parsed number, not copied from the input: 1e3 is reported as
// 1000.0.
std::string numberText(const Json& v) { return v.dump(); }

}  // namespace

// Walks from the innermost frame outwards and reverses at the end. The top frame has no parent and
// adds nothing, so an index 2 under "messages" collects "[2]", "messages" and returns "messages",
// "[2]".
std::vector<std::string> Path::components() const {
  std::vector<std::string> out;
  for (const Path* p = this; p && p->parent_; p = p->parent_) {
    out.push_back(p->isIndex_ ? fmt::format("[{}]", p->index_) : std::string(p->key_));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The path is turned into owned strings before the throw, because unwinding destroys the frames it
// is chained through.
void fail(DecodingError::Kind kind, const Path& path, std::string description) {
  throw DecodingError(kind, path.components(), std::move(description));
}

// Checking UTF-8 first lets the caller's description be reported instead of the parser's wording.
// Both failures are "data corrupted" with an empty path.
Json parse(std::string_view text, const char* utf8Description) {
  if (!support::utf8::valid(text)) fail(DecodingError::Kind::dataCorrupted, Path(), utf8Description);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    fail(DecodingError::Kind::dataCorrupted, Path(), "not valid JSON: " + parseMessage(e));
  }
}

JSONValue toJSONValue(const Json& value, const Path& path) { return convert(value, path, 0); }

// --- ObjectReader ---------------------------------------------------------------------------------

ObjectReader::ObjectReader(const Json& value, const Path& path) : value_(value), path_(path) {
  // find relies on this check: its get_ref to the object would throw nlohmann's own exception for
  // another type.
  if (!value.is_object()) mismatch(path, "an object", value);
}

// A null counts as a missing value rather than a wrong type, so callers can tell the two apart by
// kind.
void ObjectReader::mismatch(const Path& path, const char* expected, const Json& found) {
  if (found.is_null()) fail(DecodingError::Kind::valueNotFound, path, fmt::format("expected {}, found null", expected));
  fail(DecodingError::Kind::typeMismatch, path, fmt::format("expected {}, found {}", expected, found.type_name()));
}

// Absent gives a null pointer; a key holding JSON null gives a pointer to that null. The pointer
// refers into the document.
const Json* ObjectReader::find(std::string_view key) const {
  const auto& object = value_.get_ref<const Json::object_t&>();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

bool ObjectReader::has(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

const Json& ObjectReader::required(std::string_view key) const {
  const Json* v = find(key);
  // A missing key is reported at the object, since there is no value to point to; a null is
  // reported at the key itself.
  if (!v) fail(DecodingError::Kind::keyNotFound, path_, fmt::format("no value for the key \"{}\"", key));
  if (v->is_null()) fail(DecodingError::Kind::valueNotFound, Path(path_, key), "null where a value is required");
  return *v;
}

std::string ObjectReader::string(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_string()) mismatch(Path(path_, key), "a string", v);
  return v.get_ref<const std::string&>();
}

// Only absent or null gives none. A value of another type still fails, through string().
std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return string(key);
}

bool ObjectReader::boolean(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_boolean()) mismatch(Path(path_, key), "a boolean", v);
  return v.get<bool>();
}

// "5" as a string is a type mismatch, while -5 and 5.0 are numbers and fail as corrupted data.
std::uint64_t ObjectReader::u64(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_number()) mismatch(Path(path_, key), "a number", v);
  if (!v.is_number_unsigned()) {
    fail(DecodingError::Kind::dataCorrupted, Path(path_, key),
         fmt::format("{} is not an unsigned 64-bit integer", numberText(v)));
  }
  return v.get<std::uint64_t>();
}

std::uint32_t ObjectReader::u32(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_number()) mismatch(Path(path_, key), "a number", v);
  // The unsigned test must come first, as get would convert a negative or fractional number
  // instead of refusing it. 4294967295 passes and 4294967296 fails.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    fail(DecodingError::Kind::dataCorrupted, Path(path_, key),
         fmt::format("{} is not an unsigned 32-bit integer", numberText(v)));
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Uuid ObjectReader::uuid(std::string_view key) const {
  const std::string text = string(key);
  auto id = Uuid::parse(text);
  if (!id) fail(DecodingError::Kind::dataCorrupted, Path(path_, key), fmt::format("\"{}\" is not a UUID", text));
  return *id;
}

std::optional<Uuid> ObjectReader::optionalUuid(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return uuid(key);
}

// Uses find rather than required, which would refuse the null that a JSONValue may hold.
JSONValue ObjectReader::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(DecodingError::Kind::keyNotFound, path_, fmt::format("no value for the key \"{}\"", key));
  return toJSONValue(*v, Path(path_, key));
}

// Here a null gives none, not a JSONValue holding null.
std::optional<JSONValue> ObjectReader::optionalValue(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return value(key);
}

}  // namespace murmelo::garrul::json
