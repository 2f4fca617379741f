/*
 * Checks how identifiers and permission records are read from JSON and written back. Identifiers
 * and requests go through read_buffered, whose expected errors have no position, while decisions
 * and configurations are read by from_json and report line and column. The helpers return either
 * the rewritten value or the error text, so one table can hold good and bad input side by side.
 * Rewriting also shows what reading normalises: letter case, member order, ignored members and
 * absent values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "garrul/core/events/ids.hpp"
#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/permission/permission.hpp"
#include "support/records_support.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace permission = garrul::core::permission;
using records_test::read_buffered;

namespace {

// Already in the form the writer produces, lower case with hyphens, so it serves both as input and
// as expected output.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Reads a message identifier and writes it again, so a good result is the quoted standard form and
// a bad one is the error text.
std::string read_id_text(std::string_view json_text) {
  return read_buffered(json_text, core::json::read_id<events::MessageIdTag>,
                       [](std::string& out, const events::MessageId& id) { core::json::write_id(out, id); });
}

// Hyphenated, plain, braced and URN forms are accepted in either case, even mixed within one text,
// and come out in the same lower-case hyphenated form.
TEST(Identifiers, FourTextFormsBothCases) {
  const std::string expected = std::string("\"") + kId + "\"";
  for (const char* form : {"\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
                           "\"67e5504410b1426f9247bb680e5fe0c8\"", "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
                           "\"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8\""}) {
    EXPECT_EQ(read_id_text(form), expected) << form;
  }
}

TEST(Identifiers, BadTextsExplainWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Groups are numbered from 0 and the first bad one is named, so a hyphen moved one place left
  // gives group 0 with 7 digits although group 1 is wrong too. Characters are counted from 1 and
  // include an opening brace, which moves the same bad digit from 36 to 37. A character of several
  // bytes is quoted whole.
  const Case cases[] = {
      {R"("abc")", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c")",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c8a")",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {R"("67e5504-410b1-426f-9247-bb680e5fe0c8")",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {R"("67e55044-10b1-426f-9247bb680e5fe0c8")", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0cg")", "UUID parsing failed: invalid character: found `g` at 36"},
      {R"("{67e55044-10b1-426f-9247-bb680e5fe0cg}")", "UUID parsing failed: invalid character: found `g` at 37"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c\u00e9")",
       "UUID parsing failed: invalid character: found `\xc3\xa9` at 36"},
      {R"("")", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"null", "invalid type: null, expected a formatted UUID string"},
      {"42", "invalid type: integer `42`, expected a formatted UUID string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_id_text(c.text), c.error) << c.text;
}

TEST(Identifiers, FreshOnesAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string text = events::SessionId::create().to_string();
    // Must stop the test on failure, since the lines below index into the text at 14 and 19.
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group and holds the version digit.
    EXPECT_EQ(text[14], '4');
    // Index 19 opens the fourth group. Its top two bits are fixed to binary 10 by the variant,
    // which leaves the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    seen.insert(text);
  }
  // The set drops repeats, so a size of 64 means that no two identifiers were equal.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(events::SessionId::parse(kId).value().debug_string(), std::string("SessionId(") + kId + ")");
}

// Reads a request and serializes it again, which exposes both the defaults filled in and the
// member order of the writer.
std::string request_round_trip(std::string_view text) {
  return read_buffered(text, permission::PermissionRequest::deserialize,
                       [](std::string& out, const permission::PermissionRequest& r) { r.serialize(out); });
}

TEST(PermissionRequest, WrittenAndRead) {
  struct Case {
    std::string input;
    std::string result;
  };
  const std::string id = std::string("\"") + kId + "\"";
  // Members may come in any order but are written in a fixed one, and unknown members such as x
  // are dropped. A null input counts as present, while a missing one is an error. Absent
  // suggestions and raw_context are written as null, yet the array form must still hold five
  // elements: with four, the missing raw_context at index 4 gives invalid length 4.
  const Case cases[] = {
      {R"({"id":)" + id +
           R"(,"tool_name":"Bash","input":{"command":"ls"},"suggestions":[{"type":"addRules"}],"raw_context":{"subtype":"can_use_tool"}})",
       R"({"id":)" + id +
           R"(,"tool_name":"Bash","input":{"command":"ls"},"suggestions":[{"type":"addRules"}],"raw_context":{"subtype":"can_use_tool"}})"},
      {R"({"tool_name":"Read","input":null,"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","x":1})",
       R"({"id":)" + id + R"(,"tool_name":"Read","input":null,"suggestions":null,"raw_context":null})"},
      {R"({"id":)" + id + R"(,"tool_name":"Read"})", "missing field `input`"},
      {R"({"tool_name":"Read","input":{}})", "missing field `id`"},
      {R"({"id":)" + id + R"(,"tool_name":"Read","input":{},"suggestions":null,"raw_context":null,"input":1})",
       "duplicate field `input`"},
      {R"([)" + id + R"(,"Read",{},null])", "invalid length 4, expected struct PermissionRequest with 5 elements"},
      {R"([)" + id + R"(,"Read",{},null,null])",
       R"({"id":)" + id + R"(,"tool_name":"Read","input":{},"suggestions":null,"raw_context":null})"},
      {"[]", "invalid length 0, expected struct PermissionRequest with 5 elements"},
      {R"("request")", "invalid type: string \"request\", expected struct PermissionRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_round_trip(c.input), c.result) << c.input;
}

// Reads straight from text, so unlike the request helper its errors end with a line and column.
std::string decision_from_text(std::string_view text) {
  auto d = permission::PermissionDecision::from_json(text);
  if (!d) return d.error().to_string();
  return d->to_json();
}

TEST(PermissionDecision, ReadFromTextAndWritten) {
  struct Case {
    std::string input;
    std::string result;
  };
  // The tag picks the variant, and members that the variant does not use are ignored: updatedInput
  // with a capital letter is such a name, so updated_input stays null. Lengths leave out the tag,
  // so ["deny"] has length 0 and ["allow",null,1] has length 2. A missing message is reported at
  // the closing brace, column 15. Keys inside updated_input come back sorted.
  const Case cases[] = {
      {R"({"type":"allow"})", R"({"type":"allow","updated_input":null})"},
      {R"({"type":"allow","updated_input":null})", R"({"type":"allow","updated_input":null})"},
      {R"( {"type":"allow","updated_input":{"b":2,"a":1}} )", R"({"type":"allow","updated_input":{"a":1,"b":2}})"},
      {R"({"type":"allow","updatedInput":{"a":1}})", R"({"type":"allow","updated_input":null})"},
      {R"({"message":"no","type":"deny"})", R"({"type":"deny","message":"no"})"},
      {R"({"type":"deny","message":"no","updated_input":{}})", R"({"type":"deny","message":"no"})"},
      {R"(["deny","why"])", R"({"type":"deny","message":"why"})"},
      {R"({"type":"deny"})", "missing field `message` at line 1 column 15"},
      {R"({"type":"Allow"})", "unknown variant `Allow`, expected `allow` or `deny` at line 1 column 15"},
      {R"({"message":"x"})", "missing field `type` at line 1 column 15"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"deny","message":3})", "invalid type: integer `3`, expected a string at line 1 column 27"},
      {R"(["deny"])",
       "invalid length 0, expected struct variant PermissionDecision::Deny with 1 element at line 1 column 8"},
      {R"(["allow",null,1])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {"\"allow\"",
       "invalid type: string \"allow\", expected internally tagged enum PermissionDecision at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"allow"} {})", "trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_from_text(c.input), c.result) << c.input;
}

// Flattens a configuration to three bracketed lists and the mode, in field order, so that a value
// landing in the wrong list would change the string.
std::string config_from_text(std::string_view text) {
  auto c = permission::PermissionConfig::from_json(text);
  if (!c) return c.error().to_string();
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    // The comma goes in front of an item once something has been written, so Read and Grep become
    // [Read,Grep] with no trailing separator.
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return "[" + s + "]";
  };
  // An unset mode prints as "none", which is not one of the mode names listed in the unknown
  // variant message.
  return join(c->tools) + join(c->allowed_tools) + join(c->disallowed_tools) + " " +
         (c->permission_mode ? std::string(permission::text(*c->permission_mode)) : "none");
}

TEST(PermissionConfig, ReadFromText) {
  struct Case {
    std::string input;
    std::string result;
  };
  // The mode can be a string or a map with one key and a null value, as with other value
  // enumerations read from text. In the array form the three lists may be missing but the mode may
  // not. The length in that error is the index of the mode, not the number of elements found, so
  // both [] and [[]] report 3.
  const Case cases[] = {
      {"{}", "[][][] none"},
      {"{ }", "[][][] none"},
      {R"({"tools":["Read"],"allowed_tools":["Read","Grep"],"disallowed_tools":["Bash"],"permission_mode":"dontAsk"})",
       "[Read][Read,Grep][Bash] dontAsk"},
      {R"({"permission_mode":null})", "[][][] none"},
      {R"({"permission_mode":{"plan":null}})", "[][][] plan"},
      {R"({"permission_mode":"bypassPermissions","other":{"x":[1]}})", "[][][] bypassPermissions"},
      {R"([["a"],[],[],"acceptEdits"])", "[a][][] acceptEdits"},
      {R"([[],[],[],null])", "[][][] none"},
      {R"({"permission_mode":"DontAsk"})",
       "unknown variant `DontAsk`, expected one of `default`, `dontAsk`, `acceptEdits`, `bypassPermissions`, `plan` "
       "at line 1 column 28"},
      {R"({"permission_mode":1})", "expected value at line 1 column 20"},
      {R"({"permission_mode":true})", "expected value at line 1 column 20"},
      {R"({"permission_mode":["plan"]})", "expected value at line 1 column 20"},
      {R"({"permission_mode":{"plan":{}}})", "invalid type: map, expected unit at line 1 column 27"},
      {R"({"tools":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"tools":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"tools":[],"tools":[]})", "duplicate field `tools` at line 1 column 19"},
      {R"([[]])", "invalid length 3, expected struct PermissionConfig with 4 elements at line 1 column 4"},
      {R"([])", "invalid length 3, expected struct PermissionConfig with 4 elements at line 1 column 2"},
      {R"([[],[],[],null,1])", "invalid length 5, expected 4 elements in sequence at line 1 column 17"},
      {R"({"tools":[]} x)", "trailing characters at line 1 column 14"},
      {R"("tools")", "invalid type: string \"tools\", expected struct PermissionConfig at line 1 column 7"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_from_text(c.input), c.result) << c.input;
  // The built-in defaults differ from reading an empty object, which leaves the mode unset.
  EXPECT_EQ(permission::PermissionConfig::defaults().permission_mode, permission::PermissionMode::BypassPermissions);
}

}  // namespace
