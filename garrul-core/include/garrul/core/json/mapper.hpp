#pragma once

// Field tables: each record names its fields once, with the member each one fills, and the one
// table drives both directions. Writing puts the members out in table order, compact, absent
// optional values as null; reading follows read_struct (members by name in any order, unknown
// ones skipped, or the array form) with its fixed error texts.
//
//   constexpr json::Fields kFields{json::field("path", &FileChange::path),
//                                  json::field("additions", &FileChange::additions)};
//   kFields.write_object(out, change);
//   kFields.read(d, "struct FileChange", change);
//
// How a member's value is written and read is its type's Codec: records bring their own
// serialize and deserialize; the scalars, identifiers, optional values, lists and maps they are
// built from are specialised here, and value enumerations next to their declarations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "garrul/core/id.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::json {

// --- codecs --------------------------------------------------------------------------------------

template <class T>
struct Codec {
  static void write(std::string& out, const T& value) { value.serialize(out); }
  static ReadResult<T> read(Deserializer& d) { return T::deserialize(d); }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& value) { write_string(out, value); }
  static ReadResult<std::string> read(Deserializer& d) { return read_string(d); }
};

template <>
struct Codec<bool> {
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
  static ReadResult<bool> read(Deserializer& d) { return read_bool(d); }
};

template <>
struct Codec<std::uint8_t> {
  static void write(std::string& out, std::uint8_t value) { write_u64(out, value); }
  static ReadResult<std::uint8_t> read(Deserializer& d) { return read_u8(d); }
};

template <>
struct Codec<std::uint32_t> {
  static void write(std::string& out, std::uint32_t value) { write_u64(out, value); }
  static ReadResult<std::uint32_t> read(Deserializer& d) { return read_u32(d); }
};

template <>
struct Codec<std::uint64_t> {
  static void write(std::string& out, std::uint64_t value) { write_u64(out, value); }
  static ReadResult<std::uint64_t> read(Deserializer& d) { return read_u64(d); }
};

// Any JSON value, written compact with object members in key order.
template <>
struct Codec<Value> {
  static void write(std::string& out, const Value& value) { json::write(out, value); }
  static ReadResult<Value> read(Deserializer& d) { return read_value(d); }
};

template <class Tag>
struct Codec<Id<Tag>> {
  static void write(std::string& out, const Id<Tag>& id) { write_id(out, id); }
  static ReadResult<Id<Tag>> read(Deserializer& d) { return read_id<Tag>(d); }
};

// None is null; null reads back as none.
template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out += "null";
    }
  }
  static ReadResult<std::optional<T>> read(Deserializer& d) { return read_optional<T>(d, Codec<T>::read); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, items[i]);
    }
    out += ']';
  }
  static ReadResult<std::vector<T>> read(Deserializer& d) { return read_list<T>(d, Codec<T>::read); }
};

// An object of string values, members in key order; a key given twice keeps its later value.
template <>
struct Codec<std::map<std::string, std::string>> {
  static void write(std::string& out, const std::map<std::string, std::string>& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, text] : map) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_string(out, text);
    }
    out += '}';
  }
  static ReadResult<std::map<std::string, std::string>> read(Deserializer& d) { return read_string_map(d); }
};

// A value enumeration written as its name: `kNames` in the enumeration's order.
template <class E, const auto& kNames>
struct UnitEnumCodec {
  static void write(std::string& out, E value) { write_string(out, kNames[static_cast<std::size_t>(value)]); }
  static ReadResult<E> read(Deserializer& d) {
    auto index = read_unit_enum(d, kNames);
    if (!index) return fail(std::move(index).error());
    return static_cast<E>(*index);
  }
};

// --- field tables --------------------------------------------------------------------------------

// One field of record R: its name, presence and accepted second name, the member it fills, and
// the codec of its value.
template <class R, class T, class C = Codec<T>>
struct MemberField {
  using Record = R;
  using Type = T;
  using Coder = C;

  Field key;
  T R::*member;
};

template <class R, class T>
constexpr MemberField<R, T> field(std::string_view name, T R::*member, Presence presence = Presence::Required,
                                  std::string_view alias = {}) {
  return {Field{name, presence, alias}, member};
}

// A field whose value goes through codec C instead of its type's own.
template <class C, class R, class T>
constexpr MemberField<R, T, C> field_as(std::string_view name, T R::*member, Presence presence = Presence::Required,
                                        std::string_view alias = {}) {
  return {Field{name, presence, alias}, member};
}

template <class R, class... F>
class Fields {
 public:
  using Record = R;
  static constexpr std::size_t kSize = sizeof...(F);

  constexpr explicit Fields(F... fields) : fields_(fields...), keys_{fields.key...} {}

  std::span<const Field> keys() const noexcept { return keys_; }

  // ,"name":value for every field, in table order; without the first comma unless
  // `after_other_members` (a tag written before them).
  void write_members(std::string& out, const R& record, bool after_other_members) const {
    write_each(out, record, after_other_members, std::index_sequence_for<F...>{});
  }
  void write_object(std::string& out, const R& record) const {
    out += '{';
    write_members(out, record, false);
    out += '}';
  }

  // Reads the record's members into `record` by the rules of read_struct; `expecting` names the
  // record in errors ("struct Message", "struct variant TurnEvent::StateChanged").
  ReadStatus read(Deserializer& d, std::string_view expecting, R& record) const {
    return read_struct(d, expecting, keys_,
                       [&](std::size_t i, Deserializer& value) { return read_field(i, value, record); });
  }

  // The position of the field with this name (or second name), as the record's field enumeration.
  template <class E>
  std::optional<E> match(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (keys_[i].name == name || (!keys_[i].alias.empty() && keys_[i].alias == name)) return static_cast<E>(i);
    }
    return std::nullopt;
  }

 private:
  template <std::size_t... I>
  void write_each(std::string& out, const R& record, bool comma, std::index_sequence<I...>) const {
    ((write_one<I>(out, record, comma || I > 0)), ...);
  }
  template <std::size_t I>
  void write_one(std::string& out, const R& record, bool comma) const {
    const auto& f = std::get<I>(fields_);
    if (comma) out += ',';
    out += '"';
    out += f.key.name;
    out += "\":";
    std::tuple_element_t<I, std::tuple<F...>>::Coder::write(out, record.*(f.member));
  }

  ReadStatus read_field(std::size_t i, Deserializer& d, R& record) const {
    return read_at(i, d, record, std::index_sequence_for<F...>{});
  }
  template <std::size_t... I>
  ReadStatus read_at(std::size_t i, Deserializer& d, R& record, std::index_sequence<I...>) const {
    ReadStatus status;
    (void)((i == I ? (status = read_one<I>(d, record), true) : false) || ...);
    return status;
  }
  template <std::size_t I>
  ReadStatus read_one(Deserializer& d, R& record) const {
    const auto& f = std::get<I>(fields_);
    return assign(record.*(f.member), std::tuple_element_t<I, std::tuple<F...>>::Coder::read(d));
  }

  std::tuple<F...> fields_;
  std::array<Field, sizeof...(F)> keys_;
};

// A record's table, written as a braced list of its fields: the record is the one the first
// field belongs to.
//   constexpr json::Fields kFields{field("path", &FileChange::path), field("diff", &FileChange::diff)};
template <class First, class... Rest>
Fields(First, Rest...) -> Fields<typename First::Record, First, Rest...>;

// A whole record read from `d` by its table.
template <class R, class Table>
ReadResult<R> read_record(Deserializer& d, std::string_view expecting, const Table& table) {
  R record{};
  auto status = table.read(d, expecting, record);
  if (!status) return fail(std::move(status).error());
  return record;
}

// --- internally tagged records ---------------------------------------------------------------------

// One variant of an internally tagged record: its tag, the name errors give it ("struct variant
// <Record>::<name>") and its field table. A unit variant has no members: what is held beside its
// tag is ignored (in the array form, no element may follow the tag). A catch-all is the unit
// variant that every unlisted tag selects; it stands last and has no tag of its own.
template <class V, class Table>
struct Alternative {
  using Type = V;
  std::string_view tag;
  std::string_view name;
  Table fields;
  bool unit = false;
  bool catch_all = false;
};

template <class Table>
constexpr Alternative<typename Table::Record, Table> alternative(std::string_view tag, std::string_view name,
                                                                 Table fields) {
  return {tag, name, fields};
}

template <class V>
constexpr Alternative<V, Fields<V>> unit_alternative(std::string_view tag, std::string_view name) {
  return {tag, name, Fields<V>(), true};
}

template <class V>
constexpr Alternative<V, Fields<V>> catch_all_alternative(std::string_view name) {
  return {{}, name, Fields<V>(), true, true};
}

// "{"<tag member>":"<tag>" and the variant's fields, then "}".
template <class V, class Table>
void write_tagged(std::string& out, std::string_view tag_member, const Alternative<V, Table>& alternative,
                  const V& value) {
  out += "{\"";
  out += tag_member;
  out += "\":";
  write_string(out, alternative.tag);
  alternative.fields.write_members(out, value, true);
  out += '}';
}

// Reads the members (or elements) that read_tag held into the variant, by its table.
template <class V, class Table>
ReadResult<V> read_alternative(Deserializer& outer, Value& rest, std::string_view record_name,
                               const Alternative<V, Table>& alternative) {
  V value{};
  if (alternative.unit) {
    auto status = read_unit_variant(outer, rest);
    if (!status) return fail(std::move(status).error());
    return value;
  }
  std::string expecting = "struct variant ";
  expecting += record_name;
  expecting += "::";
  expecting += alternative.name;
  auto status = read_held(outer, rest, [&](Deserializer& d) { return alternative.fields.read(d, expecting, value); });
  if (!status) return fail(std::move(status).error());
  return value;
}

// The variants of an internally tagged record held in a std::variant, in the variant's order.
template <class... A>
class Alternatives {
 public:
  constexpr explicit Alternatives(A... alternatives)
      : alternatives_(alternatives...),
        tags_{alternatives.tag...},
        names_{alternatives.name...},
        catch_all_((alternatives.catch_all || ...)) {}

  // The listed tags in variant order, as the "unknown variant" error lists them (a catch-all has
  // none).
  std::span<const std::string_view> tags() const noexcept {
    return std::span<const std::string_view>(tags_).first(tags_.size() - (catch_all_ ? 1 : 0));
  }
  // The variants' names in variant order.
  std::span<const std::string_view> names() const noexcept { return names_; }
  bool catch_all() const noexcept { return catch_all_; }

  template <class Variant>
  void write(std::string& out, std::string_view tag_member, const Variant& value) const {
    write_at(out, tag_member, value, std::index_sequence_for<A...>{});
  }

  // The variant at `index`, read from the members (or elements) that read_tag held.
  template <class Variant>
  ReadResult<Variant> read(Deserializer& outer, std::size_t index, Value& rest, std::string_view record_name) const {
    return read_at<Variant>(outer, index, rest, record_name, std::index_sequence_for<A...>{});
  }

 private:
  template <class Variant, std::size_t... I>
  void write_at(std::string& out, std::string_view tag_member, const Variant& value, std::index_sequence<I...>) const {
    ((value.index() == I ? (write_tagged(out, tag_member, std::get<I>(alternatives_), std::get<I>(value)), true)
                         : false) ||
     ...);
  }
  template <class Variant, std::size_t... I>
  ReadResult<Variant> read_at(Deserializer& outer, std::size_t index, Value& rest, std::string_view record_name,
                              std::index_sequence<I...>) const {
    ReadResult<Variant> result = fail(make_error("variant index out of range"));
    ((index == I ? (result = read_one<Variant, I>(outer, rest, record_name), true) : false) || ...);
    return result;
  }
  template <class Variant, std::size_t I>
  ReadResult<Variant> read_one(Deserializer& outer, Value& rest, std::string_view record_name) const {
    auto value = read_alternative(outer, rest, record_name, std::get<I>(alternatives_));
    if (!value) return fail(std::move(value).error());
    return Variant(std::in_place_index<I>, std::move(*value));
  }

  std::tuple<A...> alternatives_;
  std::array<std::string_view, sizeof...(A)> tags_;
  std::array<std::string_view, sizeof...(A)> names_;
  bool catch_all_;
};

// An internally tagged record with the tag member "type": the tag is found in any position and
// the other members are held until the object ends (read_tag), then read into the variant; an
// unlisted tag fails, or selects the catch-all. Errors name the record as "internally tagged enum
// <record_name>".
template <class Variant, class... A>
ReadResult<Variant> read_tagged(Deserializer& d, std::string_view record_name, const Alternatives<A...>& alternatives) {
  std::string expecting = "internally tagged enum ";
  expecting += record_name;
  auto tagged = read_tag(d, {expecting, alternatives.tags(), alternatives.catch_all()});
  if (!tagged) return fail(std::move(tagged).error());
  return alternatives.template read<Variant>(d, tagged->index, tagged->rest, record_name);
}

// --- adjacently tagged records ----------------------------------------------------------------------

// {"<tag>":"<variant>"} for a variant without data; {"<tag>":"<variant>","<content>":...} with
// `write_content` writing the content of one with data. `record` is the description that reading
// (read_adjacent) takes too.
template <class WriteContent>
void write_adjacent(std::string& out, const AdjacentRecord& record, std::size_t index, WriteContent&& write_content) {
  out += "{\"";
  out += record.tag;
  out += "\":";
  write_string(out, record.tags[index]);
  if (record.unit_names[index].empty()) {
    out += ",\"";
    out += record.content;
    out += "\":";
    write_content(out);
  }
  out += '}';
}

// --- whole texts -------------------------------------------------------------------------------------

// One whole JSON text read as T (by T::deserialize); only blanks may stand around the value.
template <class T>
ReadResult<T> from_text(std::string_view text, int max_depth = kMaxDepth) {
  T value{};
  auto status = read_text(
      text, [&](Deserializer& d) { return assign(value, Codec<T>::read(d)); }, max_depth);
  if (!status) return fail(std::move(status).error());
  return value;
}

// The record's compact JSON text.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

}  // namespace garrul::core::json
