/*
 * Checks how one line of the agent's output becomes a typed event, and which lines are refused.
 * Lines go through `parse_line`; the two broad tests reduce the outcome to a short text, while the
 * later ones take the held variant out with `std::get` and look at its members. The rule behind
 * them is that an unfamiliar `type` is kept as `Unknown`, but a familiar one with wrong or missing
 * members is an error. Some members are required, some may be left out, and some are kept as plain
 * JSON for later use.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "garrul/core/json/write.hpp"
#include "garrul/core/parser/stream_event.hpp"

namespace core = garrul::core;
namespace parser = garrul::core::parser;
using parser::ClaudeSseEvent;
using parser::ContentBlock;
using parser::Delta;
using parser::StreamEvent;

namespace {

// Folds success and failure into one string so that a table row can expect either. The prefix
// keeps an error message from being mistaken for a description.
std::string read(std::string_view line) {
  auto e = parser::parse_line(line);
  // Has to return before the dereference below, which is valid only for a line that was read.
  if (!e) return "error: " + e.error().message;
  return parser::describe(*e);
}

// Counts descriptions instead of comparing them in sequence, so it shows that the lines are
// understood but says nothing about their order.
TEST(AgentOutput, FixtureDecodesWithoutParseErrors) {
  std::ifstream in(std::string(MURMELO_TEST_FIXTURES) + "/agent_output.jsonl");
  // A fixture that cannot be opened is reported as such here, not as a count of 0 further down.
  ASSERT_TRUE(in.is_open());
  std::map<std::string, int> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    auto e = parser::parse_line(line);
    // Stops at the first refused line, since the next step needs an event. The number in the
    // message counts from 1.
    ASSERT_TRUE(e.has_value()) << "line " << count << ": " << e.error().message;
    ++seen[parser::describe(*e)];
  }
  EXPECT_EQ(count, 40);
  // These counts add up to the 40 lines checked above, so a new fixture line needs both places
  // changed. Comparing whole maps also fails on a description that is not listed. A message with
  // several blocks is one entry naming them in order, such as `Assistant(Thinking, Text)`.
  const std::map<std::string, int> expected = {
      {"System", 3},
      {"StreamEvent(MessageStart)", 1},
      {"StreamEvent(ContentBlockStart(Thinking))", 1},
      {"StreamEvent(ContentBlockDelta(ThinkingDelta))", 2},
      {"StreamEvent(ContentBlockDelta(SignatureDelta))", 1},
      {"StreamEvent(ContentBlockStop)", 3},
      {"StreamEvent(ContentBlockStart(Text))", 1},
      {"StreamEvent(ContentBlockDelta(TextDelta))", 2},
      {"StreamEvent(Unknown)", 1},
      {"Assistant(Thinking, Text)", 1},
      {"StreamEvent(ContentBlockStart(ToolUse))", 1},
      {"StreamEvent(ContentBlockDelta(InputJsonDelta))", 3},
      {"Assistant(ToolUse)", 1},
      {"StreamEvent(MessageDelta)", 1},
      {"StreamEvent(MessageStop)", 1},
      {"ControlRequest", 2},
      {"ToolUse", 1},
      {"ToolResult", 1},
      {"User", 4},
      {"Assistant(RedactedThinking, Unknown, Unknown, Text)", 1},
      {"StreamEvent(ContentBlockDelta(Unknown))", 1},
      {"RateLimitEvent", 1},
      {"Unknown", 3},
      {"Result", 3},
  };
  EXPECT_EQ(seen, expected);
}

// An unfamiliar name is tolerated at each level and gives `Unknown` for that level alone: the
// line, the stream event, the delta or the content block. A missing tag is tolerated only for the
// line itself: `{"subtype":"x"}` is `Unknown`, but an event or a block without `type` is an error.
// Null and absent are not always the same: a `text_delta` may leave out `text` but may not set it
// to null, while `message_start` takes either for `message`.
TEST(AgentOutput, LinesAndTheirRecords) {
  // One line and the text `read` must give for it. Inner objects may come as arrays, with the tag
  // first and the members after it in order. Members with a default may be left off the end, so
  // `["tool_use","t"]` is read, but `["tool_use"]` fails for want of the id. `message_delta`
  // refuses the array form.
  struct Case {
    std::string line;
    std::string result;
  };
  // Syntax errors carry a position; errors about members do not. The first object of the doubled
  // line takes 17 characters and a space follows, so the surplus text starts at column 19. Numeric
  // event tags are looked up, so 5 is `MessageStop`, 6 and 99 are `Unknown`, and -1 is a type
  // error; a numeric `type` on the line itself is not looked up and gives `Unknown`. `index` must
  // be an integer of 32 bits without sign: 4294967295 passes, while 4294967296, -1 and 1.0 fail.
  const Case cases[] = {
      // Lines that are no known record are kept whole.
      {"true", "Unknown"},
      {"[1,2]", "Unknown"},
      {"null", "Unknown"},
      {"\"text\"", "Unknown"},
      {"3.5", "Unknown"},
      {R"({"subtype":"x"})", "Unknown"},
      {R"({"type":"System"})", "Unknown"},
      {R"({"type":5})", "Unknown"},
      {R"({"type":"unknown","raw":1})", "Unknown"},
      {R"(  {"type":"system"}  )", "System"},
      // Lines that cannot be read.
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {R"({"type":"system"} {"type":"system"})", "error: trailing characters at line 1 column 19"},
      {R"({"type":"system")", "error: EOF while parsing an object at line 1 column 16"},
      {R"({"type":"system","tools":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"system","tools":"Bash"})", "error: invalid type: string \"Bash\", expected a sequence"},
      {R"({"type":"user","message":{}})", "error: missing field `content`"},
      {R"({"type":"assistant"})", "error: missing field `message`"},
      {R"({"type":"assistant","message":null})", "error: invalid type: null, expected struct AssistantMessage"},
      {R"({"type":"assistant","message":{"content":"hi"}})", "error: invalid type: string \"hi\", expected a sequence"},
      {R"({"type":"assistant","message":{"content":null}})", "error: invalid type: null, expected a sequence"},
      {R"({"type":"assistant","message":{"id":"m"}})", "error: missing field `content`"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", "error: missing field `id`"},
      {R"({"type":"assistant","message":{"content":[{"text":"x"}]}})", "error: missing field `type`"},
      {R"({"type":"assistant","message":{"content":[{"type":"image","source":{}}]}})", "Assistant(Unknown)"},
      {R"({"type":"tool_use","id":"t","name":"Read"})", "error: missing field `input`"},
      {R"({"type":"tool_use","id":null,"name":"Read","input":{}})", "error: invalid type: null, expected a string"},
      {R"({"type":"tool_result","tool_use_id":"t","content":null,"is_error":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"result","total_cost_usd":"2"})", "error: invalid type: string \"2\", expected f64"},
      {R"({"type":"result","is_error":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"control_request","request_id":7,"request":{}})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"type":"control_request","request_id":"r"})", "error: missing field `request`"},
      {R"({"type":"stream_event"})", "error: missing field `event`"},
      {R"({"type":"stream_event","event":{"index":0}})", "error: missing field `type`"},
      {R"({"type":"stream_event","event":{"type":null}})", "error: invalid type: null, expected variant identifier"},
      {R"({"type":"stream_event","event":{"type":true}})",
       "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"stream_event","event":{"type":-1}})",
       "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"stream_event","event":{"type":1.5}})",
       "error: invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"type":"stream_event","event":{"type":5}})", "StreamEvent(MessageStop)"},
      {R"({"type":"stream_event","event":{"type":6}})", "StreamEvent(Unknown)"},
      {R"({"type":"stream_event","event":{"type":99}})", "StreamEvent(Unknown)"},
      {R"({"type":"stream_event","event":{"type":"Message_Stop"}})", "StreamEvent(Unknown)"},
      {R"({"type":"stream_event","event":{"type":"unknown","index":1}})", "StreamEvent(Unknown)"},
      {R"({"type":"stream_event","event":{"type":"message_stop","extra":[1]}})", "StreamEvent(MessageStop)"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop"}})", "error: missing field `index`"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":4294967295}})",
       "StreamEvent(ContentBlockStop)"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":-1}})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":1.0}})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":"1"}})",
       "error: invalid type: string \"1\", expected u32"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":0}})",
       "error: missing field `content_block`"},
      {R"({"type":"stream_event","event":{"type":"content_block_start"}})", "error: missing field `index`"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":null}})",
       "error: invalid type: null, expected internally tagged enum ContentBlock"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})",
       "error: missing field `index`"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}}})",
       "StreamEvent(ContentBlockDelta(TextDelta))"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}}})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":1}}})",
       "StreamEvent(ContentBlockDelta(InputJsonDelta))"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":["text_delta"]}})",
       "StreamEvent(ContentBlockDelta(TextDelta))"},
      {R"({"type":"stream_event","event":["content_block_start",0,["tool_use","t"]]})",
       "StreamEvent(ContentBlockStart(ToolUse))"},
      {R"({"type":"stream_event","event":["content_block_start",0,["tool_use"]]})",
       "error: invalid length 0, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"({"type":"stream_event","event":["content_block_start",0]})",
       "error: invalid length 1, expected struct variant ClaudeSseEvent::ContentBlockStart with 2 elements"},
      {R"({"type":"stream_event","event":["message_start",[]]})",
       "error: invalid length 0, expected struct MessageStartPayload with 1 element"},
      {R"({"type":"stream_event","event":["message_delta",{}]})",
       "error: invalid type: sequence, expected struct variant ClaudeSseEvent::MessageDelta"},
      {R"({"type":"stream_event","event":"message_stop"})",
       "error: invalid type: string \"message_stop\", expected internally tagged enum ClaudeSseEvent"},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", "StreamEvent(MessageStart)"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":null}})", "StreamEvent(MessageStart)"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":5}}})",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{}}})", "StreamEvent(MessageStart)"},
      {R"({"type":"rate_limit_event"})", "RateLimitEvent"},
      {R"({"type":"user"})", "User"},
      {R"({"type":"user","message":null})", "User"},
  };
  // A mismatch prints its line and the loop goes on, so one run shows all failing rows.
  for (const auto& c : cases) EXPECT_EQ(read(c.line), c.result) << c.line;
}

// A line whose type is literally `unknown` gets no special treatment: its `raw` member is not
// unpacked, and the held value is the whole object, `type` included.
TEST(AgentOutput, UnknownLinesKeepTheWholeValue) {
  auto e = parser::parse_line(R"({"type":"unknown","raw":{"b":1,"a":2}})");
  ASSERT_TRUE(e.has_value());
  const auto& raw = std::get<StreamEvent::Unknown>(e->value).raw;
  // Keys are written sorted at both levels, so `raw` precedes `type` and `a` precedes `b`. The
  // member order of the line is lost.
  EXPECT_EQ(core::json::to_string(raw), R"({"raw":{"a":2,"b":1},"type":"unknown"})");
  // A repeated `type` is no error here. The last one decides, so this line is a result and not a
  // user echo.
  auto twice = parser::parse_line(R"({"type":"user","type":"result","subtype":"success"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->variant_name(), "Result");
}

TEST(AgentOutput, SystemLineMembers) {
  auto e = parser::parse_line(R"({"type":"system","subtype":"init","session_id":"s","extra":{"x":1},"tools":[]})");
  ASSERT_TRUE(e.has_value());
  const auto& s = std::get<parser::SystemEvent>(e->value);
  EXPECT_EQ(s.subtype, "init");
  EXPECT_EQ(s.session_id, "s");
  // An empty list in the line is not the same as no list: `tools` is set and empty, while `cwd`,
  // which the line leaves out, is unset. The unfamiliar member `extra` does not make the line
  // fail.
  ASSERT_TRUE(s.tools.has_value());
  EXPECT_TRUE(s.tools->empty());
  EXPECT_FALSE(s.cwd.has_value());
  auto bare = parser::parse_line(R"({"type":"system"})");
  // With only `type` given the event equals a default one, so a system line has no other required
  // member.
  EXPECT_EQ(std::get<parser::SystemEvent>(bare->value), parser::SystemEvent{});
}

// The content of a user message may be a plain string or a list of blocks, so it is held as JSON.
// Whoever needs the blocks decodes them one by one with `ContentBlock::from_value`, as the second
// half does.
TEST(AgentOutput, UserEchoHoldsContentWhole) {
  auto e = parser::parse_line(R"({"type":"user","message":{"content":"plain"}})");
  ASSERT_TRUE(e.has_value());
  const auto& u = std::get<parser::UserEcho>(e->value);
  ASSERT_TRUE(u.message.has_value());
  // `role` may be left out of the message, whereas a message without `content` is refused.
  EXPECT_FALSE(u.message->role.has_value());
  EXPECT_EQ(*u.message->content.as_string(), "plain");

  auto blocks = parser::parse_line(
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"out","is_error":null},{"type":"tool_result"}]}})");
  ASSERT_TRUE(blocks.has_value());
  const auto& content = *std::get<parser::UserEcho>(blocks->value).message->content.as_array();
  auto first = ContentBlock::from_value(content[0]);
  ASSERT_TRUE(first.has_value());
  const auto& r = std::get<ContentBlock::ToolResult>(first->value);
  EXPECT_EQ(r.tool_use_id, "t");
  // The line gives null for `is_error`, which reads the same as leaving it out: unknown, not
  // false.
  EXPECT_FALSE(r.is_error.has_value());
  auto second = ContentBlock::from_value(content[1]);
  ASSERT_TRUE(second.has_value());
  // The block holds nothing but its `type` and is still valid, with no id, default content and no
  // error flag. Code that pairs results with tool calls therefore has to cope with a missing id.
  EXPECT_EQ(std::get<ContentBlock::ToolResult>(second->value),
            (ContentBlock::ToolResult{std::nullopt, {}, std::nullopt}));
}

// Blocks of an assistant message are decoded together with the line, unlike those of a user
// message, and keep their order. Each of the three here leaves out or nulls a member to show what
// takes its place.
TEST(AgentOutput, AssistantBlocks) {
  auto e = parser::parse_line(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t"},{"type":"redacted_thinking","data":null},{"type":"text"}]}})");
  ASSERT_TRUE(e.has_value());
  const auto& m = std::get<parser::AssistantEvent>(e->value).message;
  EXPECT_FALSE(m.id.has_value());
  ASSERT_EQ(m.content.size(), 3u);
  // Only the id was given, so the name falls back to empty text and the input to a default JSON
  // value. The id has no such fallback; without it the whole line is refused.
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(m.content[0].value), (ContentBlock::ToolUse{"t", "", {}}));
  // Null is allowed for `data` and leaves it unset.
  EXPECT_FALSE(std::get<ContentBlock::RedactedThinking>(m.content[1].value).data.has_value());
  // A missing `text` becomes an empty string, so the two cases cannot be told apart afterwards.
  EXPECT_EQ(std::get<ContentBlock::Text>(m.content[2].value).text, "");
  // A message with no blocks is valid, but the list must be there: absent, null or string content
  // is refused.
  auto empty = parser::parse_line(R"({"type":"assistant","message":{"content":[]}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<parser::AssistantEvent>(empty->value).message.content.empty());
}

// For members kept as plain JSON, null is a value of its own and counts as present. A tool use
// without `input` or a control request without `request` is an error, yet null for either is
// accepted and kept.
TEST(AgentOutput, ToolLines) {
  auto use = parser::parse_line(R"({"type":"tool_use","id":"t","name":"Read","input":null})");
  ASSERT_TRUE(use.has_value());
  EXPECT_TRUE(std::get<parser::ToolUseEvent>(use->value).input.is_null());
  auto result = parser::parse_line(R"({"type":"tool_result","tool_use_id":"t","content":null})");
  ASSERT_TRUE(result.has_value());
  const auto& r = std::get<parser::ToolResultEvent>(result->value);
  EXPECT_TRUE(r.content.is_null());
  EXPECT_FALSE(r.is_error.has_value());
  auto control = parser::parse_line(R"({"type":"control_request","request_id":"r","request":null})");
  ASSERT_TRUE(control.has_value());
  EXPECT_TRUE(std::get<parser::ControlRequestEvent>(control->value).request.is_null());
}

// A message delta has no typed members. `rest` gathers what the event holds besides `type`, sorted
// by key, so `delta` is written before `usage` although the line has them the other way round.
TEST(AgentOutput, MessageDeltaKeepsItsMembers) {
  auto e = parser::parse_line(
      R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":3},"delta":{"stop_reason":"end_turn"}}})");
  ASSERT_TRUE(e.has_value());
  // Refers into the parsed line, which has to stay alive while the event is used.
  const auto& event = std::get<StreamEvent::Stream>(e->value).event;
  EXPECT_EQ(core::json::to_string(std::get<ClaudeSseEvent::MessageDelta>(event.value).rest),
            R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})");
  auto bare = parser::parse_line(R"({"type":"stream_event","event":{"type":"message_delta"}})");
  // With nothing besides `type`, `rest` is an empty object and not null, so it can be treated as
  // an object in either case.
  EXPECT_EQ(core::json::to_string(
                std::get<ClaudeSseEvent::MessageDelta>(std::get<StreamEvent::Stream>(bare->value).event.value).rest),
            "{}");
}

// Five members of a result are named: `session_id`, `is_error`, `result`, `usage` and
// `total_cost_usd`. Those without a name of their own go to `rest`, so they still appear when the
// result is printed.
TEST(AgentOutput, ResultKeepsUnnamedMembers) {
  auto e = parser::parse_line(
      R"({"type":"result","subtype":"success","errors":[],"usage":null,"total_cost_usd":2,"note":null,"session_id":"s"})");
  ASSERT_TRUE(e.has_value());
  const auto& r = std::get<parser::ResultEvent>(e->value);
  // A null for a named member leaves it unset, whereas the null `note` is kept as an entry in
  // `rest`.
  EXPECT_FALSE(r.usage.has_value());
  // The line has the integer 2, which is accepted for a floating-point member and printed below as
  // 2.0.
  EXPECT_EQ(r.total_cost_usd, 2.0);
  // The size must be right before the entries are read by index. `type` is not among them, and
  // they are sorted by key, not kept in line order.
  ASSERT_EQ(r.rest.size(), 3u);
  EXPECT_EQ(r.rest[0].first, "errors");
  EXPECT_EQ(r.rest[1].first, "note");
  EXPECT_EQ(r.rest[2].first, "subtype");
  // The named members come first in a fixed order, with null for those unset, and the entries of
  // `rest` follow. An empty list stays on one line.
  EXPECT_EQ(r.to_pretty_json(),
            "{\n"
            "  \"session_id\": \"s\",\n"
            "  \"is_error\": null,\n"
            "  \"result\": null,\n"
            "  \"usage\": null,\n"
            "  \"total_cost_usd\": 2.0,\n"
            "  \"errors\": [],\n"
            "  \"note\": null,\n"
            "  \"subtype\": \"success\"\n"
            "}");
  // A result that reports a failed run is still a line read without error: `is_error` and `errors`
  // are data here. The list mixes a string and an object to show that `rest` keeps any JSON and
  // that nested values are indented by two more spaces per level.
  auto failed = parser::parse_line(
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["boom",{"code":1}]})");
  EXPECT_EQ(std::get<parser::ResultEvent>(failed->value).to_pretty_json(),
            "{\n"
            "  \"session_id\": null,\n"
            "  \"is_error\": true,\n"
            "  \"result\": null,\n"
            "  \"usage\": null,\n"
            "  \"total_cost_usd\": null,\n"
            "  \"errors\": [\n"
            "    \"boom\",\n"
            "    {\n"
            "      \"code\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"subtype\": \"error_during_execution\"\n"
            "}");
}

}  // namespace
