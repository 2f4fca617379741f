/*
 * Runs JSON text through the record readers and compares a one-line summary, either the value read
 * or the rendered error, with a table of expected strings. The Point reader is used in two ways:
 * straight from text, and over members that a tag pass has set aside for a tagged shape. The value
 * enumeration is likewise read by two routes, from text and from a parsed tree, whose accepted
 * forms and messages differ. Helpers use their output variables after a successful read and return
 * the error text otherwise. A last test covers the Result type that carries values and errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/result.hpp"

namespace json = garrul::core::json;
using garrul::core::fail;
using garrul::core::Result;

namespace {

// A toy record exercising the generic readers from text and from buffered members.
struct Point {
  std::uint32_t x = 0;
  // Stays empty both when the member is absent and when it is null; a value of another type is
  // still an error.
  std::optional<std::string> label;
  // An absent member leaves the list empty, but an explicit null is refused because a sequence is
  // expected.
  std::vector<std::string> tags;
};

// The order matters twice: it gives the index passed to the read_point callback and the field's
// place in the array form. An object may leave out label or tags, but an array may leave out tags
// and not label. So [7,"l"] reads, while [7] fails with length 1, the index of label.
constexpr std::array<json::Field, 3> kPointFields{{
    {"x"},
    {"label", json::Presence::Optional},
    {"tags", json::Presence::Defaulted},
}};

// Serves text and held members alike, because it touches nothing but the Deserializer it is given.
// read_struct matches names or positions against the table, then calls back with the field's index
// and a reader for its value.
json::ReadStatus read_point(json::Deserializer& d, Point& p) {
  return json::read_struct(d, "struct Point", kPointFields,
                           [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                             switch (i) {
                               case 0: return json::assign(p.x, json::read_u32(f));
                               case 1:
                                 return json::assign(p.label, json::read_optional<std::string>(f, json::read_string));
                               // Index 2 lands here, and so would a fourth table entry until it
                               // gets a case of its own.
                               default: return json::assign(p.tags, json::read_string_list(f));
                             }
                           });
}

// Shows an empty label as "-" and the tags as a count, so one string can stand for the whole
// record or for its error.
std::string read_text_point(std::string_view text) {
  Point p;
  auto s = json::read_text(text, [&](json::Deserializer& d) { return read_point(d, p); });
  if (!s) return s.error().to_string();
  return "x=" + std::to_string(p.x) + " label=" + p.label.value_or("-") + " tags=" + std::to_string(p.tags.size());
}

TEST(RecordReader, PlainRecordFromText) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The columns tell how far the reader had got. In {"x":-1} the number ends at column 7, and a
  // repeated key is reported at its closing quote, column 10. A map where a list is due is
  // reported at the colon, column 14, before the brace is consumed. The value 4294967295 is the
  // largest u32, so 4294967296 is refused.
  const Case cases[] = {
      {R"({"x":1})", "x=1 label=- tags=0"},
      {R"({"label":"a","x":4294967295,"other":[1,{"deep":true}]})", "x=4294967295 label=a tags=0"},
      {R"({"x":1,"label":null,"tags":["a","b"]})", "x=1 label=- tags=2"},
      {R"([7,"l"])", "x=7 label=l tags=0"},
      {R"([7,null,[]])", "x=7 label=- tags=0"},
      {R"({"label":"a"})", "missing field `x` at line 1 column 13"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
      {R"({"x":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"x":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"x":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"({"x":1,"label":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"x":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"x":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"x":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"([7])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
      {R"([7,null,[],1])", "invalid length 4, expected 3 elements in sequence at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Point at line 1 column 3"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {R"({"x":1,"label":"a)", "EOF while parsing a string at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text_point(c.text), c.result) << c.text;
}

// The position in this array is the index that read_tag returns and read_shape branches on.
constexpr std::array<std::string_view, 2> kShapeTags{"point", "none"};

// Reads in two passes: read_tag finds the tag wherever it stands and keeps the other members in
// rest, then the chosen branch reads rest. With catch_all set, a tag outside kShapeTags is
// accepted instead of failing.
std::string read_shape(std::string_view text, bool catch_all = false) {
  std::string result;
  auto s = json::read_text(text, [&](json::Deserializer& d) -> json::ReadStatus {
    auto tagged = json::read_tag(d, {"internally tagged enum Shape", kShapeTags, catch_all});
    if (!tagged) return fail(std::move(tagged).error());
    if (tagged->index == 0) {
      Point p;
      // Errors found in held members carry the position where the record ended: a wrong x in
      // {"type":"point","x":"3"} is reported at column 24, the closing brace.
      auto st = json::read_held(d, tagged->rest, [&](json::Deserializer& c) { return read_point(c, p); });
      if (!st) return st;
      result = "point " + std::to_string(p.x);
    } else if (tagged->index == 1) {
      // Extra members of an object are ignored here, but extra array elements are an error. The
      // tag is not counted, so ["none",1,2] has length 2.
      if (auto st = json::read_unit_variant(d, tagged->rest); !st) return st;
      result = "none";
    } else {
      // Reached for an unlisted tag under catch_all; rest is left unread.
      result = "unknown";
    }
    return {};
  });
  if (!s) return s.error().to_string();
  return result;
}

TEST(RecordReader, TagPass) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {R"({"type":"point","x":3})", "point 3"},
      {R"({"x":3,"type":"point"})", "point 3"},
      {R"(["point",3,null])", "point 3"},
      {R"({"type":"none","x":"anything"})", "none"},
      {R"(["none"])", "none"},
      {R"(["none",1,2])", "invalid length 2, expected 0 elements in sequence at line 1 column 12"},
      {R"({"type":"Point","x":3})", "unknown variant `Point`, expected `point` or `none` at line 1 column 15"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"x":3})", "missing field `type` at line 1 column 7"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"none","type":"none"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"point","x":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 24"},
      {R"({"type":"point"})", "missing field `x` at line 1 column 16"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Shape at line 1 column 4"},
      // The tag is matched at once, before later text is read.
      {R"({"type":"bogus",)", "unknown variant `bogus`, expected `point` or `none` at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_shape(c.text), c.result) << c.text;
  EXPECT_EQ(read_shape(R"({"type":"circle","r":1})", true), "unknown");
}

constexpr std::array<std::string_view, 3> kLevels{"low", "mid", "high"};

// Reads the level while scanning text, so its errors have a line and column. The index starts at
// 0, which is also "low", so it is used only after the status check.
std::string read_level_text(std::string_view text) {
  std::size_t index = 0;
  auto s = json::read_text(text, [&](json::Deserializer& d) -> json::ReadStatus {
    auto i = json::read_unit_enum(d, kLevels);
    if (!i) return fail(std::move(i).error());
    index = *i;
    return {};
  });
  if (!s) return s.error().to_string();
  return std::string(kLevels[index]);
}

// Parses the whole text first and then reads the tree. Syntax errors still have a position, but
// errors from the tree have none.
std::string read_level_held(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().to_string();
  std::size_t index = 0;
  auto s = json::read_value_tree(*v, [&](json::Deserializer& d) -> json::ReadStatus {
    auto i = json::read_unit_enum(d, kLevels);
    if (!i) return fail(std::move(i).error());
    index = *i;
    return {};
  });
  if (!s) return s.error().to_string();
  return std::string(kLevels[index]);
}

TEST(RecordReader, ValueEnumerations) {
  EXPECT_EQ(read_level_text(R"("mid")"), "mid");
  EXPECT_EQ(read_level_text(R"({"high":null})"), "high");
  EXPECT_EQ(read_level_text(R"("Mid")"),
            "unknown variant `Mid`, expected one of `low`, `mid`, `high` at line 1 column 5");
  EXPECT_EQ(read_level_text("1"), "expected value at line 1 column 1");
  EXPECT_EQ(read_level_text("[]"), "expected value at line 1 column 1");
  // The text route wants null as the content of a unit variant; the tree route below also takes an
  // empty map.
  EXPECT_EQ(read_level_text(R"({"high":{}})"), "invalid type: map, expected unit at line 1 column 8");
  EXPECT_EQ(read_level_text(R"({})"), "expected value at line 1 column 2");

  EXPECT_EQ(read_level_held(R"("low")"), "low");
  EXPECT_EQ(read_level_held(R"({"low":null})"), "low");
  EXPECT_EQ(read_level_held(R"({"low":{}})"), "low");
  EXPECT_EQ(read_level_held(R"({"low":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_level_held(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_level_held(R"({"low":null,"mid":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_level_held("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_level_held(R"({"max":null})"), "unknown variant `max`, expected one of `low`, `mid`, `high`");
}

TEST(ResultType, HoldsValueOrError) {
  Result<int, std::string> ok = 3;
  Result<int, std::string> bad = fail(std::string("no"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
  EXPECT_EQ(bad.value_or(7), 7);
  // A default-constructed void Result counts as success, which is why the readers above can end
  // with an empty brace return.
  Result<void, std::string> done;
  Result<void, std::string> failed = fail("why");
  EXPECT_TRUE(done);
  EXPECT_EQ(failed.error(), "why");
}

}  // namespace
