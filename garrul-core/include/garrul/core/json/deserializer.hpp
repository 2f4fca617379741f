#pragma once

// Reading records from JSON. A Deserializer stands at one JSON value, either straight in a JSON
// text or in members that a record reader has buffered (a tag may come after the members it
// decides about). Record readers are written once against it, with the helpers below, which
// produce the fixed error texts of the core's JSON records.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "garrul/core/json/read_error.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/result.hpp"
#include "support/function_ref.hpp"

namespace garrul::core::json {

template <class T>
using ReadResult = Result<T, ReadError>;
using ReadStatus = Result<void, ReadError>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type : std::uint8_t { UInt, Int, Double };
  Type type = Type::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // Straight from JSON text (true), or from buffered members (false).
  virtual bool from_text() const noexcept = 0;
  // The kind of the value that comes next; fails on text that can start no value.
  virtual ReadResult<Kind> peek() = 0;
  // Consume the next value, which must be of the kind named.
  virtual ReadStatus null() = 0;
  virtual ReadResult<bool> boolean() = 0;
  virtual ReadResult<Number> number() = 0;
  virtual ReadResult<std::string> string() = 0;
  // Objects and arrays: enter, then step through members (key, then exactly one read or skip of
  // the value) or elements until the step says false, which also leaves the container.
  virtual ReadStatus enter_object() = 0;
  virtual ReadResult<bool> next_key(std::string& key) = 0;
  virtual ReadStatus enter_array() = 0;
  virtual ReadResult<bool> next_element() = 0;
  // The next value whole: with object members in key order (canonical) or as written.
  virtual ReadResult<Value> take(bool canonical) = 0;
  virtual ReadStatus skip() = 0;
  // Gives an error that has no position yet the place where reading stopped (text only).
  virtual void locate(ReadError& error) = 0;
};

// --- error texts -----------------------------------------------------------------------------

ReadError make_error(std::string message);
// "invalid type: <the next value>, expected <expected>"; consumes the next value if it is a scalar.
ReadError invalid_type(Deserializer& d, std::string_view expected);
ReadError invalid_type(const Value& found, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>", the unexpected side already described.
ReadError invalid_value(std::string_view unexpected, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
// "expected 2 elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(std::size_t count);
// How a value is named in "invalid type" and "invalid value" messages.
std::string describe(const Value& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);
// The expected-names list of an "unknown variant" message.
std::string one_of(std::span<const std::string_view> names);

// --- scalars and held values ------------------------------------------------------------------

ReadResult<std::string> read_string(Deserializer& d);
ReadResult<std::uint64_t> read_u64(Deserializer& d);
ReadResult<std::uint32_t> read_u32(Deserializer& d);
ReadResult<std::uint8_t> read_u8(Deserializer& d);
ReadResult<bool> read_bool(Deserializer& d);
ReadResult<double> read_f64(Deserializer& d);
// Any JSON value, held whole in key order.
ReadResult<Value> read_value(Deserializer& d);
// True when a null came next (and was consumed); false, consuming nothing, for any other value.
ReadResult<bool> read_null(Deserializer& d);
// An object of string values; a key given twice keeps its later value.
ReadResult<std::map<std::string, std::string>> read_string_map(Deserializer& d);

template <class T>
ReadStatus assign(T& target, ReadResult<T>&& result) {
  if (!result) return fail(std::move(result).error());
  target = std::move(*result);
  return {};
}

// A JSON array read element by element.
ReadStatus read_sequence(Deserializer& d, support::function_ref<ReadStatus(Deserializer&)> element);

template <class T, class F>
ReadResult<std::vector<T>> read_list(Deserializer& d, F&& read_element) {
  std::vector<T> items;
  auto status = read_sequence(d, [&](Deserializer& e) -> ReadStatus {
    auto item = read_element(e);
    if (!item) return fail(std::move(item).error());
    items.push_back(std::move(*item));
    return {};
  });
  if (!status) return fail(std::move(status).error());
  return items;
}
ReadResult<std::vector<std::string>> read_string_list(Deserializer& d);

// Null (or, for members, absence) is none.
template <class T, class F>
ReadResult<std::optional<T>> read_optional(Deserializer& d, F&& read) {
  auto null = read_null(d);
  if (!null) return fail(std::move(null).error());
  if (*null) return std::optional<T>{};
  auto value = read(d);
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

// --- records ------------------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // missing member: "missing field"; always an element of the array form
  Optional,   // missing member or null: none; still an element of the array form
  Defaulted,  // missing member or missing trailing element: the field's default
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  // A second name accepted on reading; errors name the field by `name`.
  std::string_view alias = {};
};

// A plain record (or the members of a variant): an object whose members fill the fields by
// name (others skipped), or an array of all fields in order. `expecting` names the record as
// in "struct Message" or "struct variant TurnEvent::StateChanged". `read_field` reads the value
// of field i from the deserializer it is given.
ReadStatus read_struct(Deserializer& d, std::string_view expecting, std::span<const Field> fields,
                       support::function_ref<ReadStatus(std::size_t, Deserializer&)> read_field);

// A value enumeration: its name as a string, or an object whose one member is the name with a
// null value (inside buffered members also an empty object). Gives the index of the name.
ReadResult<std::size_t> read_unit_enum(Deserializer& d, std::span<const std::string_view> names);

// The tag of a tagged record: a string naming a variant (inside buffered members also its
// position number). With a catch-all, unknown names and positions from names.size() upwards
// give names.size().
ReadResult<std::size_t> read_variant_identifier(Deserializer& d, std::span<const std::string_view> names,
                                                bool catch_all = false);

struct TaggedRecord {
  std::string_view expecting;  // "internally tagged enum TurnEvent"
  std::span<const std::string_view> tags;
  bool catch_all = false;  // unknown tags select the variant after the listed ones
  std::string_view tag = "type";
};

// The tag pass of an internally tagged record: finds the tag among the object's members (or
// the first element of the array form) and holds every other member, or element, in order.
struct Tagged {
  std::size_t index = 0;
  Value rest;  // an object of the held members in document order, or an array of the elements
};
ReadResult<Tagged> read_tag(Deserializer& d, const TaggedRecord& record);

// Reads the members held by read_tag. Errors get the position of `outer`.
ReadStatus read_held(Deserializer& outer, Value& rest, support::function_ref<ReadStatus(Deserializer&)> read);
// A variant without members: ignores held members; in the array form no further element.
ReadStatus read_unit_variant(Deserializer& outer, Value& rest);

struct AdjacentRecord {
  std::string_view type_name;  // "TurnResult"
  std::string_view tag;        // "type"
  std::string_view content;    // "error"
  std::span<const std::string_view> tags;
  // Per variant: the type-level name of a variant without data; empty for a variant with data.
  std::span<const std::string_view> unit_names;
};
// An adjacently tagged record; `read_content` reads the content of a variant with data.
ReadResult<std::size_t> read_adjacent(Deserializer& d, const AdjacentRecord& record,
                                      support::function_ref<ReadStatus(std::size_t, Deserializer&)> read_content);

// --- entry points -----------------------------------------------------------------------------

// Nesting deeper than this many arrays and objects fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;
// Texts the library wrote itself (events, conversation-file lines) wrap values that passed the
// limit above in a few levels of their own; reading them back must not refuse what was accepted.
inline constexpr int kOwnTextMaxDepth = kMaxDepth + 16;

// Reads one whole JSON text; only blanks (space, tab, line feed, carriage return) may stand
// before and after the value. Every error carries the line and column where reading stopped.
ReadStatus read_text(std::string_view text, support::function_ref<ReadStatus(Deserializer&)> read,
                     int max_depth = kMaxDepth);
// Reads from a value already held (for example a parsed agent line); errors have no position.
// The value is consumed.
ReadStatus read_value_tree(Value& value, support::function_ref<ReadStatus(Deserializer&)> read);

// One whole JSON text as a held value (object members in key order, later duplicates winning).
ReadResult<Value> parse(std::string_view text, int max_depth = kMaxDepth);

}  // namespace garrul::core::json
