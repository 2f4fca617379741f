/*
 * Reads scalars, lists, records and tagged enums through the `Deserializer` interface and words
 * the errors for input that does not fit. A reader typically peeks at the kind, then consumes the
 * value or passes it to `invalid_type`, which describes what was found. Errors are made without a
 * position; `locate` adds one where the source has positions. When a tag may come after other
 * members, those are buffered as a value tree and read back through a `ContentDeserializer` once
 * the variant is known.
 */
#include "garrul/core/json/deserializer.hpp"

#include <fmt/format.h>

#include "garrul/core/json/write.hpp"
#include "json/content_deserializer.hpp"
#include "json/quote.hpp"
#include "json/text_deserializer.hpp"

namespace garrul::core::json {

namespace {

ReadError located(Deserializer& d, ReadError e) {
  d.locate(e);
  return e;
}

// Returns `names.size()` when nothing matches. Callers compare with that value, and
// `read_variant_identifier` also hands it on as the index of the catch-all.
std::size_t match_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

// Skips the elements left in an array that is being read and counts them.
ReadResult<std::size_t> count_rest(Deserializer& d) {
  // The `false` that ends the loop also closes the array, so the caller must not ask for another
  // element afterwards.
  std::size_t count = 0;
  for (;;) {
    auto more = d.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return count;
    if (auto s = d.skip(); !s) return fail(std::move(s).error());
    ++count;
  }
}

// Fails when elements are left in an array of which `consumed` have been read.
ReadStatus expect_array_end(Deserializer& d, std::size_t consumed) {
  auto rest = count_rest(d);
  if (!rest) return fail(std::move(rest).error());
  if (*rest == 0) return {};
  // The length reported is the full one: with 2 elements consumed and 3 left, the message is
  // `invalid length 5, expected 2 elements in sequence`.
  return fail(located(d, invalid_length(consumed + *rest, elements_in_sequence(consumed))));
}

}  // namespace

// --- error texts -----------------------------------------------------------------------------

ReadError make_error(std::string message) { return ReadError{std::move(message), 0, 0}; }

std::string describe_string(std::string_view text) { return "string " + detail::debug_quote(text); }

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::UInt: return fmt::format("integer `{}`", n.u);
    case Number::Type::Int: return fmt::format("integer `{}`", n.i);
    case Number::Type::Double: return fmt::format("floating point `{}`", format_f64(n.d));
  }
  return {};
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int: return fmt::format("integer `{}`", *value.as_int());
    case Value::Type::UInt: return fmt::format("integer `{}`", *value.as_uint());
    case Value::Type::Double: return fmt::format("floating point `{}`", format_f64(*value.as_double()));
    case Value::Type::String: return describe_string(*value.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// Scalars are consumed so that the message can show their value, and the position is asked for
// after that. Arrays and objects are only named and stay unentered.
ReadError invalid_type(Deserializer& d, std::string_view expected) {
  auto kind = d.peek();
  if (!kind) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case Kind::Null:
      // A scalar that turns out to be malformed gives its syntax error instead of the type
      // mismatch: the text `nulx` peeks as null and then fails here.
      if (auto s = d.null(); !s) return std::move(s).error();
      found = "null";
      break;
    case Kind::Bool: {
      auto b = d.boolean();
      if (!b) return std::move(b).error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = d.number();
      if (!n) return std::move(n).error();
      found = describe(*n);
      break;
    }
    case Kind::String: {
      auto s = d.string();
      if (!s) return std::move(s).error();
      found = describe_string(*s);
      break;
    }
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  return located(d, make_error(fmt::format("invalid type: {}, expected {}", found, expected)));
}

ReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return make_error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

ReadError missing_field(std::string_view name) { return make_error(fmt::format("missing field `{}`", name)); }

ReadError duplicate_field(std::string_view name) { return make_error(fmt::format("duplicate field `{}`", name)); }

// Three names `a`, `b` and `c` give "one of `a`, `b`, `c`"; two are joined by "or", and a single
// name stands alone.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return make_error(fmt::format("unknown variant `{}`, expected {}", detail::lossy_utf8(name), one_of(expected)));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return make_error(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

// --- scalars -----------------------------------------------------------------------------------

ReadResult<std::string> read_string(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::String) return d.string();
  return fail(invalid_type(d, "a string"));
}

namespace {

// `max` is inclusive and `name` is the expected type in messages. A wrong sign or size is an
// invalid value, a floating point number an invalid type: for `u8`, 256 and -1 fail the first way
// and 1.0 the second, although it is a whole number.
ReadResult<std::uint64_t> read_unsigned(Deserializer& d, std::uint64_t max, std::string_view name) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Number) return fail(invalid_type(d, name));
  auto n = d.number();
  if (!n) return fail(std::move(n).error());
  switch (n->type) {
    case Number::Type::UInt:
      if (n->u > max) return fail(located(d, invalid_value(describe(*n), name)));
      return n->u;
    // In numbers parsed from text `Int` means negative, since those without a minus sign become
    // `UInt` or `Double`.
    case Number::Type::Int: return fail(located(d, invalid_value(describe(*n), name)));
    case Number::Type::Double:
      return fail(located(d, make_error(fmt::format("invalid type: {}, expected {}", describe(*n), name))));
  }
  return 0;
}

}  // namespace

ReadResult<std::uint64_t> read_u64(Deserializer& d) { return read_unsigned(d, UINT64_MAX, "u64"); }

ReadResult<std::uint8_t> read_u8(Deserializer& d) {
  auto n = read_unsigned(d, UINT8_MAX, "u8");
  if (!n) return fail(std::move(n).error());
  // The bound given to `read_unsigned` makes this narrowing lossless.
  return static_cast<std::uint8_t>(*n);
}

ReadResult<std::uint32_t> read_u32(Deserializer& d) {
  auto n = read_unsigned(d, UINT32_MAX, "u32");
  if (!n) return fail(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

ReadResult<bool> read_bool(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::Bool) return d.boolean();
  return fail(invalid_type(d, "a boolean"));
}

ReadResult<double> read_f64(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Number) return fail(invalid_type(d, "f64"));
  auto n = d.number();
  if (!n) return fail(std::move(n).error());
  switch (n->type) {
    // Integers are accepted as well; above 2^53 the conversion may round.
    case Number::Type::UInt: return static_cast<double>(n->u);
    case Number::Type::Int: return static_cast<double>(n->i);
    case Number::Type::Double: return n->d;
  }
  return 0.0;
}

// Asks for the canonical form, unlike the readers below that buffer members with `take(false)` to
// read them again.
ReadResult<Value> read_value(Deserializer& d) { return d.take(true); }

// True means that a null was consumed. False means that a value of another kind is next and still
// unread, so the caller can go on to read it or report it.
ReadResult<bool> read_null(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Null) return false;
  if (auto s = d.null(); !s) return fail(std::move(s).error());
  return true;
}

ReadResult<std::map<std::string, std::string>> read_string_map(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Object) return fail(invalid_type(d, "a map"));
  if (auto s = d.enter_object(); !s) return fail(std::move(s).error());
  std::map<std::string, std::string> out;
  std::string key;
  for (;;) {
    auto more = d.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) return out;
    auto value = read_string(d);
    if (!value) return fail(std::move(value).error());
    // The last of several equal keys wins: `{"a":"1","a":"2"}` gives `2`. Moving from `key` is
    // fine because `next_key` fills it anew.
    out.insert_or_assign(std::move(key), std::move(*value));
  }
}

// `element` is called once for each element and must consume it whole, because the next call to
// `next_element` expects to stand right behind it.
ReadStatus read_sequence(Deserializer& d, support::function_ref<ReadStatus(Deserializer&)> element) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Array) return fail(invalid_type(d, "a sequence"));
  if (auto s = d.enter_array(); !s) return s;
  for (;;) {
    auto more = d.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    if (auto s = element(d); !s) {
      ReadError e = std::move(s).error();
      // The callback may return an error without a position. In text, one that already has a
      // position keeps it, so the innermost place is reported.
      d.locate(e);
      return fail(std::move(e));
    }
  }
}

ReadResult<std::vector<std::string>> read_string_list(Deserializer& d) {
  return read_list<std::string>(d, [](Deserializer& e) { return read_string(e); });
}

// --- records -------------------------------------------------------------------------------------

ReadStatus read_struct(Deserializer& d, std::string_view expecting, std::span<const Field> fields,
                       support::function_ref<ReadStatus(std::size_t, Deserializer&)> read_field) {
  // Takes either an object with its members in any order or an array with the values in the order
  // of `fields`. In both cases `read_field` gets the index into `fields` and has to consume the
  // value; storing it is the callback's task.
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::Object) {
    if (auto s = d.enter_object(); !s) return s;
    // One bit for each index in `fields`, so a record can have at most 32 fields.
    std::uint32_t seen = 0;
    std::string key;
    for (;;) {
      auto more = d.next_key(key);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // An alias maps to the same index as its field, so the name and the alias in one object
        // count as a duplicate. An empty alias means that there is none, and the test keeps an
        // empty key from matching it.
        if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        // Unknown members are allowed, but their values must still be consumed before the next key
        // can be read.
        if (auto s = d.skip(); !s) return s;
        continue;
      }
      // Tested before the value is read, so the callback never runs twice for one field. The
      // message uses the field's main name even if the input used the alias.
      if (seen & (1u << index)) return fail(located(d, duplicate_field(fields[index].name)));
      seen |= 1u << index;
      if (auto s = read_field(index, d); !s) {
        ReadError e = std::move(s).error();
        d.locate(e);
        return fail(std::move(e));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Absent fields that are not `Required` pass without a call to `read_field`, so whatever the
      // caller stored beforehand stays. If several required ones are absent, the first in the
      // order of `fields` is reported.
      if (!(seen & (1u << i)) && fields[i].presence == Presence::Required) {
        return fail(located(d, missing_field(fields[i].name)));
      }
    }
    return {};
  }
  if (*kind == Kind::Array) {
    if (auto s = d.enter_array(); !s) return s;
    // Once the array has ended its frame is gone, so the remaining fields must be judged without
    // calling `next_element` again.
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ended) {
        auto more = d.next_element();
        if (!more) return fail(std::move(more).error());
        ended = !*more;
      }
      if (ended) {
        // By position, only `Defaulted` fields may be left out. With three fields and one element,
        // the second field fails with `invalid length 1` unless it is `Defaulted`; if it is, the
        // third is judged in the same way.
        if (fields[i].presence == Presence::Defaulted) continue;
        return fail(located(d, invalid_length(i, with_elements(expecting, fields.size()))));
      }
      if (auto s = read_field(i, d); !s) {
        ReadError e = std::move(s).error();
        d.locate(e);
        return fail(std::move(e));
      }
    }
    if (ended) return {};
    // Each field has had its element, but the end of the array has not been read yet; surplus
    // elements are an error here, unlike unknown members of an object.
    return expect_array_end(d, fields.size());
  }
  return fail(invalid_type(d, expecting));
}

// Returns the index of the variant in `names`. A plain string works for both sources. The map form
// `{"name":null}` is checked step by step in text but taken apart first when buffered, so the two
// paths differ in their messages and in what they accept.
ReadResult<std::size_t> read_unit_enum(Deserializer& d, std::span<const std::string_view> names) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::String) {
    auto name = d.string();
    if (!name) return fail(std::move(name).error());
    std::size_t index = match_name(names, *name);
    if (index == names.size()) return fail(located(d, unknown_variant(*name, names)));
    return index;
  }
  if (d.from_text()) {
    // The downcast relies on `from_text` being true for `TextDeserializer` alone; another reader
    // that answers true would break it.
    auto& text = static_cast<detail::TextDeserializer&>(d);
    if (*kind != Kind::Object) {
      ReadError e = make_error("expected value");
      // Nothing of the value has been consumed yet, so the error is placed as `peek` places its
      // own.
      text.locate_next(e);
      return fail(std::move(e));
    }
    // {"name":null}
    if (auto s = d.enter_object(); !s) return fail(std::move(s).error());
    std::string key;
    auto more = d.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) return fail(located(d, make_error("expected value")));
    std::size_t index = match_name(names, key);
    if (index == names.size()) return fail(located(d, unknown_variant(key, names)));
    auto null = read_null(d);
    if (!null) return fail(std::move(null).error());
    // `read_null` has left the other value unread, which lets `invalid_type` consume and describe
    // it.
    if (!*null) return fail(invalid_type(d, "unit"));
    // This call has to answer false: it reads the closing brace and leaves the object. A second
    // key is refused.
    more = d.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (*more) return fail(located(d, make_error("expected value")));
    return index;
  }
  if (*kind != Kind::Object) return fail(invalid_type(d, "string or map"));
  // Buffered members: a map with one key, the name, whose value is null or an empty map.
  if (auto s = d.enter_object(); !s) return fail(std::move(s).error());
  std::string key;
  auto more = d.next_key(key);
  if (!more) return fail(std::move(more).error());
  if (!*more) return fail(invalid_value("map", "map with a single key"));
  // The value is set aside so that the number of keys is checked first, then the name, then the
  // value. `{"x":1,"y":2}` is thus reported as a map with too many keys even when `x` is unknown.
  auto value = d.take(false);
  if (!value) return fail(std::move(value).error());
  std::string extra;
  auto second = d.next_key(extra);
  if (!second) return fail(std::move(second).error());
  if (*second) return fail(invalid_value("map", "map with a single key"));
  std::size_t index = match_name(names, key);
  if (index == names.size()) return fail(unknown_variant(key, names));
  // Here an empty map counts as unit just like null, which the text path above does not allow.
  const Object* members = value->as_object();
  if (!value->is_null() && !(members != nullptr && members->empty())) {
    return fail(invalid_type(*value, "unit"));
  }
  return index;
}

ReadResult<std::size_t> read_variant_identifier(Deserializer& d, std::span<const std::string_view> names,
                                                bool catch_all) {
  // With `catch_all` an unknown name or index gives `names.size()`, so callers must be ready for
  // an index one past the last name.
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::String) {
    auto name = d.string();
    if (!name) return fail(std::move(name).error());
    std::size_t index = match_name(names, *name);
    if (index == names.size() && !catch_all) {
      return fail(located(d, unknown_variant(*name, names)));
    }
    return index;
  }
  // Variants can be chosen by number only in buffered values; in text a number falls through to
  // the type error. With three names, 2 selects the last one, while 3 is either the catch-all or
  // outside `0 <= i < 3`.
  if (*kind == Kind::Number && !d.from_text()) {
    auto n = d.number();
    if (!n) return fail(std::move(n).error());
    if (n->type != Number::Type::UInt) {
      return fail(make_error(fmt::format("invalid type: {}, expected variant identifier", describe(*n))));
    }
    if (n->u < names.size()) return static_cast<std::size_t>(n->u);
    if (catch_all) return names.size();
    return fail(invalid_value(describe(*n), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(invalid_type(d, "variant identifier"));
}

// Separates the tag from the rest. In an object the tag may stand anywhere, and the other members
// are buffered; in an array it must be the first element, and the later ones are buffered. The
// caller picks the variant by the index and reads the rest with `read_held` or
// `read_unit_variant`.
ReadResult<Tagged> read_tag(Deserializer& d, const TaggedRecord& record) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::Object) {
    if (auto s = d.enter_object(); !s) return fail(std::move(s).error());
    std::optional<std::size_t> tag;
    Object held;
    std::string key;
    for (;;) {
      auto more = d.next_key(key);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      if (key == record.tag) {
        // Only the tag is tested for repetition here. Other repeated keys are buffered as they
        // come, and `read_struct` can report them when it reads the rest.
        if (tag) return fail(located(d, duplicate_field(record.tag)));
        auto index = read_variant_identifier(d, record.tags, record.catch_all);
        if (!index) return fail(std::move(index).error());
        tag = *index;
        continue;
      }
      auto value = d.take(false);
      if (!value) return fail(std::move(value).error());
      held.emplace_back(std::move(key), std::move(*value));
    }
    if (!tag) return fail(located(d, missing_field(record.tag)));
    return Tagged{*tag, Value(std::move(held), InDocumentOrder{})};
  }
  if (*kind == Kind::Array) {
    if (auto s = d.enter_array(); !s) return fail(std::move(s).error());
    auto more = d.next_element();
    if (!more) return fail(std::move(more).error());
    // An empty array is reported as a missing tag, whereas `read_adjacent` reports a length.
    if (!*more) return fail(located(d, missing_field(record.tag)));
    auto index = read_variant_identifier(d, record.tags, record.catch_all);
    if (!index) return fail(std::move(index).error());
    Array items;
    for (;;) {
      more = d.next_element();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      auto value = d.take(false);
      if (!value) return fail(std::move(value).error());
      items.push_back(std::move(*value));
    }
    return Tagged{*index, Value(std::move(items))};
  }
  return fail(invalid_type(d, record.expecting));
}

// Reads `rest` in place and uses it up. Errors from the buffered tree have no position of their
// own, so they get the place that `outer` has reached, which lies behind the value concerned.
ReadStatus read_held(Deserializer& outer, Value& rest, support::function_ref<ReadStatus(Deserializer&)> read) {
  detail::ContentDeserializer content(rest);
  auto status = read(content);
  if (!status) {
    ReadError e = std::move(status).error();
    outer.locate(e);
    return fail(std::move(e));
  }
  return {};
}

// Leftover members of an object are ignored for a unit variant, but leftover array elements are
// not: a tag followed by one element gives `invalid length 1, expected 0 elements in sequence`.
ReadStatus read_unit_variant(Deserializer& outer, Value& rest) {
  if (const Array* items = rest.as_array(); items != nullptr && !items->empty()) {
    return fail(located(outer, invalid_length(items->size(), elements_in_sequence(0))));
  }
  return {};
}

// An object may have tag and content in either order: with the tag first the content is read
// straight from the source, otherwise it is buffered until the tag is known. An array must be
// exactly the tag and then the content. The callback runs only for variants that carry content,
// and the index of the tag is returned.
ReadResult<std::size_t> read_adjacent(Deserializer& d, const AdjacentRecord& record,
                                      support::function_ref<ReadStatus(std::size_t, Deserializer&)> read_content) {
  const std::string expecting = fmt::format("adjacently tagged enum {}", record.type_name);
  // The content of the variant `index`, read from `from` (the text, or held content).
  auto content_of = [&](std::size_t index, Deserializer& from) -> ReadStatus {
    // `unit_names` runs parallel to `tags`. An empty entry marks a variant with content; a name
    // marks a unit variant, whose content can only be null.
    if (record.unit_names[index].empty()) return read_content(index, from);
    auto null = read_null(from);
    if (!null) return fail(std::move(null).error());
    if (*null) return {};
    return fail(invalid_type(from, fmt::format("unit variant {}::{}", record.type_name, record.unit_names[index])));
  };
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::Object) {
    if (auto s = d.enter_object(); !s) return fail(std::move(s).error());
    std::optional<std::size_t> tag;
    std::optional<Value> held;
    bool content_seen = false;
    std::string key;
    for (;;) {
      auto more = d.next_key(key);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      if (key == record.tag) {
        if (tag) return fail(located(d, duplicate_field(record.tag)));
        auto index = read_unit_enum(d, record.tags);
        if (!index) {
          ReadError e = std::move(index).error();
          d.locate(e);
          return fail(std::move(e));
        }
        tag = *index;
        // The content came before the tag and can be read now that the variant is known.
        // `content_seen` stays set, so a later content member is still a duplicate.
        if (held) {
          auto s = read_held(d, *held, [&](Deserializer& c) { return content_of(*tag, c); });
          if (!s) return fail(std::move(s).error());
          held.reset();
        }
      } else if (key == record.content) {
        if (content_seen) return fail(located(d, duplicate_field(record.content)));
        content_seen = true;
        if (tag) {
          if (auto s = content_of(*tag, d); !s) {
            ReadError e = std::move(s).error();
            d.locate(e);
            return fail(std::move(e));
          }
        } else {
          // Without the tag it is not known how to read this value, so it is kept whole.
          auto value = d.take(false);
          if (!value) return fail(std::move(value).error());
          held = std::move(*value);
        }
      } else {
        if (auto s = d.skip(); !s) return fail(std::move(s).error());
      }
    }
    if (!tag) return fail(located(d, missing_field(record.tag)));
    // Only a unit variant may leave the content member out.
    if (!content_seen && record.unit_names[*tag].empty()) {
      return fail(located(d, missing_field(record.content)));
    }
    return *tag;
  }
  if (*kind == Kind::Array) {
    if (auto s = d.enter_array(); !s) return fail(std::move(s).error());
    auto more = d.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return fail(located(d, invalid_length(0, expecting)));
    auto index = read_unit_enum(d, record.tags);
    if (!index) {
      ReadError e = std::move(index).error();
      d.locate(e);
      return fail(std::move(e));
    }
    more = d.next_element();
    if (!more) return fail(std::move(more).error());
    // Unlike an object, an array needs the content even for a unit variant: for such a variant
    // `A`, `["A"]` fails with `invalid length 1` and `["A",null]` passes.
    if (!*more) return fail(located(d, invalid_length(1, expecting)));
    if (auto s = content_of(*index, d); !s) {
      ReadError e = std::move(s).error();
      d.locate(e);
      return fail(std::move(e));
    }
    if (auto s = expect_array_end(d, 2); !s) return fail(std::move(s).error());
    return *index;
  }
  return fail(invalid_type(d, expecting));
}

// --- entry points ------------------------------------------------------------------------------

ReadStatus read_text(std::string_view text, support::function_ref<ReadStatus(Deserializer&)> read, int max_depth) {
  detail::TextDeserializer d(text, max_depth);
  auto status = read(d);
  // The rest of the text is looked at only after a successful read, so an error inside the value
  // takes precedence over trailing characters.
  if (status) status = d.end();
  if (!status) {
    ReadError e = std::move(status).error();
    d.locate(e);
    return fail(std::move(e));
  }
  return {};
}

// Strings and taken parts are moved out of `value`, which should not be used for its contents
// afterwards. Errors are returned as `read` gave them, with no position added.
ReadStatus read_value_tree(Value& value, support::function_ref<ReadStatus(Deserializer&)> read) {
  detail::ContentDeserializer d(value);
  return read(d);
}

ReadResult<Value> parse(std::string_view text, int max_depth) {
  detail::TextDeserializer d(text, max_depth);
  // `take` and `end` place their own errors, so no call to `locate` is needed here.
  auto value = d.take(true);
  if (!value) return value;
  if (auto s = d.end(); !s) return fail(std::move(s).error());
  return value;
}

}  // namespace garrul::core::json
