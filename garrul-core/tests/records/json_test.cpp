/*
 * Pins down the JSON layer in both directions: which texts parse, where errors are placed, and how
 * values are written. Most tests parse a text and compare either the error or the rewritten value,
 * so parser and writer check each other. Others build values in code to show how the order of
 * object members is chosen. Number tests follow one value through its stored kind, its written
 * form and its wording in error messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/json/write.hpp"

namespace json = garrul::core::json;

namespace {

// Returns the error text, or the rewritten value behind "ok: ", so that unexpected success shows
// up as a readable mismatch. The key order test relies on that second form.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "ok: " + json::to_string(*v);
  return v.error().to_string();
}

TEST(JsonText, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"type":"ok")", "EOF while parsing an object at line 1 column 12"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"falze", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {R"("\u12")", "unexpected end of hex escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonText, NestingIsLimitedTo128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // The error falls on the 129th bracket, the first one beyond the limit.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // One level is the five characters {"a": so the 129th brace stands at 128 * 5 + 1 = 641. The
  // objects are never closed, yet the depth error comes before the end of the text is reached.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  // A hostile depth stops early instead of exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonText, ValuesAreHeldInKeyOrderWithTheLaterDuplicate) {
  // Parsing into a tree keeps the later of two equal keys, whereas the record readers report a
  // duplicate field.
  EXPECT_EQ(parse_error(R"({"b":1,"a":2,"a":3})"), R"(ok: {"a":3,"b":1})");
  EXPECT_EQ(parse_error(R"( { "z" : [ 1 , { "y":null,"x":true } ] , "a":"" } )"),
            R"(ok: {"a":"","z":[1,{"x":true,"y":null}]})");
}

TEST(JsonText, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    std::string written;
    json::Value::Type type;
  };
  // Whole numbers stay exact up to 18446744073709551615 and down to -9223372036854775808; one step
  // beyond either end turns them into doubles. A negative zero is also a double, because an
  // integer would lose its sign. A point or exponent makes a double even when the value is whole,
  // as in 2E3. Overly small numbers become 0.0, unlike 1e400, which is an error. The writer moves
  // to exponent form between 0.00001 and 0.000001.
  const Case cases[] = {
      {"0", "0", json::Value::Type::UInt},
      {"18446744073709551615", "18446744073709551615", json::Value::Type::UInt},
      {"18446744073709551616", "1.8446744073709552e19", json::Value::Type::Double},
      {"-1", "-1", json::Value::Type::Int},
      {"-9223372036854775808", "-9223372036854775808", json::Value::Type::Int},
      {"-9223372036854775809", "-9.223372036854776e18", json::Value::Type::Double},
      {"-0", "-0.0", json::Value::Type::Double},
      {"1.0", "1.0", json::Value::Type::Double},
      {"1.5", "1.5", json::Value::Type::Double},
      {"2E3", "2000.0", json::Value::Type::Double},
      {"1e16", "1e16", json::Value::Type::Double},
      {"1.5e300", "1.5e300", json::Value::Type::Double},
      {"123456789.25", "123456789.25", json::Value::Type::Double},
      {"0.1", "0.1", json::Value::Type::Double},
      {"0.00001", "0.00001", json::Value::Type::Double},
      {"0.000001", "1e-6", json::Value::Type::Double},
      {"1.5e-7", "1.5e-7", json::Value::Type::Double},
      {"1e-400", "0.0", json::Value::Type::Double},
      {"4.9e-324", "5e-324", json::Value::Type::Double},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Stops the test before the value is dereferenced below.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(json::to_string(*v), c.written) << c.text;
  }
}

// Messages show a float in its shortest digits but never in exponent form, and a whole number
// always with ".0", where the writer would use 1e20.
TEST(JsonError, FloatsInMessages) {
  struct Case {
    std::string text;
    std::string described;
  };
  // The shortest digits are padded with zeros, so 18446744073709551616 shows as
  // 18446744073709552000.0 and not with its exact digits.
  const Case cases[] = {
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-2E3", "floating point `-2000.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"-0", "floating point `-0.0`"},
      {"123456789.25", "floating point `123456789.25`"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::describe(json::parse(c.text).value()), c.described) << c.text;
}

TEST(JsonWrite, StringsAreEscapedOneWay) {
  std::string out;
  // The length of 16 is passed explicitly because the text ends in a zero byte, at which a plain C
  // string would stop.
  json::write_string(out, std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\0", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
  auto back = json::parse(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->as_string(), std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\0", 16));
}

TEST(JsonText, EscapesAreResolved) {
  auto v = json::parse(R"("\u00e9\ud83d\ude00\/\"")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/\"");
}

TEST(JsonWrite, PrettyFormKeepsMemberOrder) {
  json::Object members;
  members.emplace_back("z", json::Value(1));
  members.emplace_back("a", json::Value(json::Array{json::Value(true), json::Value(json::Object{})}));
  members.emplace_back("e", json::Value(json::Array{}));
  // The InDocumentOrder argument keeps z ahead of a; without it the constructor sorts the members
  // by key. Empty arrays and objects are printed closed up on one line.
  json::Value v(std::move(members), json::InDocumentOrder{});
  EXPECT_EQ(json::to_pretty_string(v), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    {}\n  ],\n  \"e\": []\n}");
}

TEST(JsonError, Renderings) {
  json::ReadError e{"missing field `x`", 2, 7};
  EXPECT_EQ(e.to_string(), "missing field `x` at line 2 column 7");
  EXPECT_EQ(e.debug_string(), "Error(\"missing field `x`\", line: 2, column: 7)");
  // With no position given, line and column are 0 and to_string leaves them out, while
  // debug_string still prints them and escapes the message.
  json::ReadError bare{"say \"hi\"\n"};
  EXPECT_EQ(bare.to_string(), "say \"hi\"\n");
  EXPECT_EQ(bare.debug_string(), "Error(\"say \\\"hi\\\"\\n\", line: 0, column: 0)");
}

TEST(JsonValue, ObjectsAreBuiltInKeyOrder) {
  // Sorting and dropping duplicates happen in the constructor, so the later b wins with 3, just as
  // in parsing.
  json::Value v(json::Object{{"b", json::Value(1)}, {"a", json::Value(2)}, {"b", json::Value(3)}});
  EXPECT_EQ(json::to_string(v), R"({"a":2,"b":3})");
  // Must be fatal, since find returns null for an absent key and the next line dereferences its
  // result.
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(*v.find("b")->as_uint(), 3u);
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(json::Value(-3), json::parse("-3").value());
  // A non-negative int compares equal to the parsed number, which is held as UInt, so tests can
  // build expected values from plain literals.
  EXPECT_EQ(json::Value(3), json::parse("3").value());
}

}  // namespace
