/*
 * Checks the JSON text of conversation events and of the snapshots and messages inside them, in
 * both directions. One table pairs built events with their exact text; the writing and reading
 * tests both walk it, and a few others pick entries from it by position. Inputs that the writer
 * would not produce go through one helper that returns either the rewritten text or the error
 * text, so a table row can expect either. The snapshot tests derive their inputs by editing one
 * shared snapshot text, which must therefore match the snapshot built in code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/write.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace session = garrul::core::session;
namespace permission = garrul::core::permission;
namespace model = garrul::core::model;
using events::TurnEvent;

namespace {

// These five ids all differ, so an id written into the wrong member shows up in a comparison. They
// are lower case with hyphens, the form the writer produces, which lets the tests splice them
// unchanged into expected text.
constexpr const char* S = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* M = "11111111-2222-4333-8444-555555555555";
constexpr const char* T = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* Q = "01234567-89ab-4cde-8f01-23456789abcd";
constexpr const char* P = "fedcba98-7654-4321-8fed-cba987654321";

// Parses the text as the id type named by the caller, so one constant can serve wherever that type
// is needed. The result is unwrapped without a check: the text must be a valid UUID.
template <class Id>
Id id(const char* text) {
  return Id::parse(text).value();
}

// Unwraps the parse result unchecked, so it is meant for well-formed literals; tests of malformed
// text go through reread instead.
core::json::Value json_of(std::string_view text) { return core::json::parse(text).value(); }

// Builds the snapshot whose written form is kSnapshotJson. Members left unset here matter too:
// provider_session_id and result_for_tool_use_id come out as null, and is_error as false. A change
// here needs the same change in that text.
session::SessionSnapshot sample_snapshot() {
  session::SessionSnapshot s;
  s.id = id<events::SessionId>(S);
  s.cwd = ".";
  s.title = "Untitled";
  s.model = model::Model::Claude(model::ClaudeModel::Opus47LongContext);
  s.effort = model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh);
  s.state = events::SessionState::Idle;
  session::Message m;
  m.id = id<events::MessageId>(M);
  m.role = events::Role::Assistant;
  m.kind = events::MessageKind::ToolUse;
  m.content = "Read";
  m.tool_name = "Read";
  m.tool_use_id = id<events::ToolUseId>(T);
  m.input = json_of(R"({"path":"a.txt"})");
  // The deletions count is the largest 32-bit unsigned value, 2^32 - 1. The writer must not turn
  // it negative, and a snapshot case below shows that the next number, 4294967296, is refused.
  m.file_changes.push_back({"a.txt", "modified", "@@ -1 +1 @@", 1, 4294967295u});
  s.messages.push_back(m);
  return s;
}

// The exact text of sample_snapshot(), with members in the writer's order and absent options
// written as null, not left out. The Snapshot tests search it for fragments to replace, so
// changing its spelling or order also affects their search strings.
const std::string kSnapshotJson =
    std::string(R"({"id":")") + S +
    R"(","cwd":".","provider_session_id":null,"title":"Untitled","model":{"provider":"claude","model":"opus47_long_context"},"effort":{"provider":"claude","effort":"x_high"},"state":"idle","messages":[{"id":")" +
    M + R"(","role":"assistant","kind":"tool_use","content":"Read","tool_name":"Read","tool_use_id":")" + T +
    R"(","result_for_tool_use_id":null,"input":{"path":"a.txt"},"file_changes":[{"path":"a.txt","status":"modified","diff":"@@ -1 +1 @@","additions":1,"deletions":4294967295}],"is_error":false}]})";

// One event with the exact text it must produce and must be readable from.
struct Written {
  TurnEvent event;
  std::string json;
};

// Has at least one entry for each of the sixteen event tags, and a second where an empty list, an
// empty map or another outcome takes a different path. Tests index into the result: entry 0 must
// stay session_opened and entry 1 state_changed with a sequence number. A new event kind needs an
// entry here to be covered by the two written-form tests.
std::vector<Written> every_variant() {
  using E = TurnEvent;
  // One option has no preview and the other has one, so a single event shows both forms: null and
  // "# b".
  events::QuestionPrompt question{
      "Which file?", "File", {{"a.txt", "the first", std::nullopt}, {"b.txt", "the second", "# b"}}, false};
  // The absent suggestions must be written as null, while input and raw_context are embedded as
  // JSON objects, not as quoted text.
  permission::PermissionRequest request{id<permission::PermissionRequestId>(P), "Bash", json_of(R"({"command":"ls"})"),
                                        std::nullopt, json_of(R"({"subtype":"can_use_tool","tool_name":"Bash"})")};
  // String copies are needed because two character pointers cannot be joined with +; with a
  // std::string on one side the raw literals below concatenate.
  std::string s = S, m = M, t = T, q = Q, p = P;
  // The values are picked for their edge cases. Object keys come out sorted: the input given as z,
  // a is written a, z, and the answers b, a as a, b. The raw text of an unknown stream event is
  // written as an escaped string, not as a nested object. The last entry uses
  // 18446744073709551615, the largest 64-bit unsigned number, which would lose digits if it passed
  // through a double. session_opened is the one kind here without a seq member.
  return {
      {E{E::SessionOpened{id<events::SessionId>(S), sample_snapshot()}},
       R"({"type":"session_opened","session_id":")" + s + R"(","snapshot":)" + kSnapshotJson + "}"},
      {E{E::StateChanged{7, events::SessionState::Streaming}},
       R"({"type":"state_changed","seq":7,"state":"streaming"})"},
      {E{E::MessageAppended{2, id<events::MessageId>(M), events::Role::Assistant, events::MessageKind::AssistantText}},
       R"({"type":"message_appended","seq":2,"id":")" + m + R"(","role":"assistant","kind":"assistant_text"})"},
      {E{E::MessageUpdated{3, id<events::MessageId>(M), {events::MessageDelta::Text{"Hel\"lo\n"}}}},
       R"({"type":"message_updated","seq":3,"id":")" + m + R"(","delta":{"type":"text","text":"Hel\"lo\n"}})"},
      {E{E::ToolUseAppended{4, id<events::ToolUseId>(T), id<events::MessageId>(M), "Read",
                            json_of(R"({"z":1,"a":[true,null,1.5]})")}},
       R"({"type":"tool_use_appended","seq":4,"id":")" + t + R"(","message_id":")" + m +
           R"(","name":"Read","input":{"a":[true,null,1.5],"z":1}})"},
      {E{E::ToolResult{5, id<events::ToolUseId>(T), core::json::Value("file text"), true}},
       R"({"type":"tool_result","seq":5,"id":")" + t + R"(","output":"file text","is_error":true})"},
      {E{E::FilesChanged{6, {}}}, R"({"type":"files_changed","seq":6,"changes":[]})"},
      {E{E::FilesChanged{6, {{"x.c", "added", "", 3, 0}}}},
       R"({"type":"files_changed","seq":6,"changes":[{"path":"x.c","status":"added","diff":"","additions":3,"deletions":0}]})"},
      {E{E::ModelChanged{8, model::Model::Claude(model::ClaudeModel::Sonnet)}},
       R"({"type":"model_changed","seq":8,"model":{"provider":"claude","model":"sonnet"}})"},
      {E{E::EffortChanged{9, model::ReasoningEffort::Claude(model::ClaudeEffort::Low)}},
       R"({"type":"effort_changed","seq":9,"effort":{"provider":"claude","effort":"low"}})"},
      {E{E::ProviderSessionUpdated{10, "agent-session"}},
       R"({"type":"provider_session_updated","seq":10,"provider_session_id":"agent-session"})"},
      {E{E::UnknownStreamEvent{11, R"({"type":"ping"})"}},
       R"({"type":"unknown_stream_event","seq":11,"raw":"{\"type\":\"ping\"}"})"},
      {E{E::QuestionAsked{12, id<events::QuestionId>(Q), {question}}},
       R"({"type":"question_asked","seq":12,"id":")" + q +
           R"(","questions":[{"prompt":"Which file?","header":"File","options":[{"label":"a.txt","description":"the first","preview":null},{"label":"b.txt","description":"the second","preview":"# b"}],"multi_select":false}]})"},
      {E{E::QuestionAsked{12, id<events::QuestionId>(Q), {}}},
       R"({"type":"question_asked","seq":12,"id":")" + q + R"(","questions":[]})"},
      {E{E::QuestionAnswered{13, id<events::QuestionId>(Q), {{"b", "2"}, {"a", "1"}}}},
       R"({"type":"question_answered","seq":13,"id":")" + q + R"(","answers":{"a":"1","b":"2"}})"},
      {E{E::QuestionAnswered{13, id<events::QuestionId>(Q), {}}},
       R"({"type":"question_answered","seq":13,"id":")" + q + R"(","answers":{}})"},
      {E{E::PermissionRequested{14, request}},
       R"({"type":"permission_requested","seq":14,"request":{"id":")" + p +
           R"(","tool_name":"Bash","input":{"command":"ls"},"suggestions":null,"raw_context":{"subtype":"can_use_tool","tool_name":"Bash"}}})"},
      {E{E::PermissionResponded{15, id<permission::PermissionRequestId>(P),
                                permission::PermissionDecision::deny("not now")}},
       R"({"type":"permission_responded","seq":15,"id":")" + p +
           R"(","decision":{"type":"deny","message":"not now"}})"},
      {E{E::PermissionResponded{15, id<permission::PermissionRequestId>(P), permission::PermissionDecision::allow()}},
       R"({"type":"permission_responded","seq":15,"id":")" + p +
           R"(","decision":{"type":"allow","updated_input":null}})"},
      {E{E::TurnFinished{16, events::TurnResult::ok()}}, R"({"type":"turn_finished","seq":16,"result":{"type":"ok"}})"},
      {E{E::TurnFinished{18446744073709551615ull,
                         events::TurnResult::failed(core::error::SessionError::provider("boom"))}},
       R"({"type":"turn_finished","seq":18446744073709551615,"result":{"type":"error","error":{"type":"provider","message":"boom"}}})"},
  };
}

// Compares whole strings, so member order, spacing, escaping and explicit nulls all count as part
// of the format. The tag printed on failure tells which entry differed.
TEST(TurnEvent, WrittenFormByteForByte) {
  for (const auto& w : every_variant()) EXPECT_EQ(w.event.to_json(), w.json) << w.event.tag();
}

// Equality of the events shows that reading loses nothing the comparison looks at; writing the
// result again also catches a difference that the comparison might not see.
TEST(TurnEvent, WrittenFormReadsBackToTheSameEvent) {
  for (const auto& w : every_variant()) {
    auto back = TurnEvent::from_json(w.json);
    // The assertion ends the test on a failed read, which keeps the lines below from dereferencing
    // an absent event.
    ASSERT_TRUE(back.has_value()) << w.json << "\n" << back.error().to_string();
    EXPECT_TRUE(*back == w.event) << w.json;
    EXPECT_EQ(back->to_json(), w.json);
  }
}

TEST(TurnEvent, AsHeldValue) {
  TurnEvent e{TurnEvent::StateChanged{7, events::SessionState::Streaming}};
  // A held value sorts its keys, so "type" comes last here, after "seq" and "state". Code that
  // recognises an event by the start of its text must use to_json, not this route.
  EXPECT_EQ(core::json::to_string(e.to_value()), R"({"seq":7,"state":"streaming","type":"state_changed"})");
}

// The snapshot is reached through a pointer-like member, so copying an event has to duplicate what
// it points to. If copies shared it, the new title would appear in the original as well.
TEST(TurnEvent, CopiesAreDeep) {
  TurnEvent original = every_variant()[0].event;
  TurnEvent copy = original;
  std::get<TurnEvent::SessionOpened>(copy.value).snapshot->title = "changed";
  EXPECT_EQ(std::get<TurnEvent::SessionOpened>(original.value).snapshot->title, "Untitled");
}

// A tool input may itself hold "type":"turn_finished"; the event's own tag always comes first,
// so a reader that looks at the start of the text is never misled.
TEST(TurnEvent, ToolInputNamingTurnFinishedStaysDistinguishable) {
  // The tool input is shaped like a complete turn_finished event, with its own type, seq and
  // result.
  TurnEvent e{TurnEvent::ToolUseAppended{4, id<events::ToolUseId>(T), id<events::MessageId>(M), "Write",
                                         json_of(R"({"type":"turn_finished","seq":1,"result":{"type":"ok"}})")}};
  std::string text = e.to_json();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(text.rfind(R"({"type":"tool_use_appended",)", 0), 0u) << text;
  // Makes sure the misleading words really are in the text; without them the prefix check above
  // would prove little.
  EXPECT_NE(text.find(R"("type":"turn_finished")"), std::string::npos);
  auto back = TurnEvent::from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tag(), "tool_use_appended");

  // Here the output is a JSON string that merely contains an event's text, so its quotes are
  // escaped in the written form. The raw stream event below is the same situation in another
  // member.
  TurnEvent output{
      TurnEvent::ToolResult{5, id<events::ToolUseId>(T), core::json::Value(R"({"type":"turn_finished"})"), false}};
  EXPECT_EQ(output.to_json().rfind(R"({"type":"tool_result",)", 0), 0u);
  TurnEvent raw{TurnEvent::UnknownStreamEvent{6, R"({"type":"turn_finished"})"}};
  EXPECT_EQ(raw.to_json().rfind(R"({"type":"unknown_stream_event",)", 0), 0u);
}

// Reads an event and writes it again, or gives the error message with its position. Both outcomes
// are plain text, so one table can hold rows of either sort.
std::string reread(std::string_view text) {
  auto e = TurnEvent::from_json(text);
  if (!e) return e.error().to_string();
  return e->to_json();
}

TEST(TurnEvent, AcceptedFormsAreWrittenBackInTheWritersForm) {
  // The written member is what reread must return. It is event text in all rows but one: the
  // "urn:uuid:" id expects the parser's error.
  struct Case {
    std::string input;
    std::string written;
  };
  std::string m = M;
  // The tag may stand anywhere, unknown members are skipped, and arrays give members by position,
  // tag first. Repeated keys in free-form objects keep the last value: "a":2,"a":3 becomes 3. Ids
  // in braces, or as 32 bare digits in either case, come back hyphenated in lower case. A delta's
  // type may be the index 0 instead of "text", and a unit variant may be written {"crashed":null}.
  // A seq given to session_opened is ignored and not written back.
  const Case cases[] = {
      {R"({"seq":7,"state":"idle","type":"state_changed"})", R"({"type":"state_changed","seq":7,"state":"idle"})"},
      {R"( { "type" : "state_changed" , "seq" : 7 , "state" : "idle" , "extra" : [1,{"a":2}] } )",
       R"({"type":"state_changed","seq":7,"state":"idle"})"},
      {R"(["state_changed",7,"idle"])", R"({"type":"state_changed","seq":7,"state":"idle"})"},
      {R"({"type":"state_changed","seq":7,"state":{"crashed":null}})",
       R"({"type":"state_changed","seq":7,"state":"crashed"})"},
      {R"({"type":"message_appended","seq":1,"id":"{11111111-2222-4333-8444-555555555555}","role":"user","kind":"user"})",
       R"({"type":"message_appended","seq":1,"id":")" + m + R"(","role":"user","kind":"user"})"},
      {R"({"type":"message_updated","seq":1,"id":"urn:uuid:11111111222243338444555555555555","delta":{"type":"text","text":"x"}})",
       "UUID parsing failed: invalid group count: expected 5, found 1 at line 1 column 118"},
      {R"({"type":"message_updated","seq":1,"id":"111111112222433384445555555555AA","delta":{"text":"x","type":0}})",
       R"({"type":"message_updated","seq":1,"id":"11111111-2222-4333-8444-5555555555aa","delta":{"type":"text","text":"x"}})"},
      {R"({"type":"tool_result","seq":1,"id":")" + std::string(T) +
           R"(","output":{"b":1,"a":2,"a":3},"is_error":false})",
       R"({"type":"tool_result","seq":1,"id":")" + std::string(T) + R"(","output":{"a":3,"b":1},"is_error":false})"},
      {R"({"type":"tool_use_appended","seq":1,"id":")" + std::string(T) + R"(","message_id":")" + m +
           R"(","name":"","input":null})",
       R"({"type":"tool_use_appended","seq":1,"id":")" + std::string(T) + R"(","message_id":")" + m +
           R"(","name":"","input":null})"},
      {R"({"type":"question_answered","seq":1,"id":")" + std::string(Q) + R"(","answers":{"k":"1","k":"2","a":"x"}})",
       R"({"type":"question_answered","seq":1,"id":")" + std::string(Q) + R"(","answers":{"a":"x","k":"2"}})"},
      {R"({"type":"session_opened","seq":0,"session_id":")" + std::string(S) + R"(","snapshot":)" + kSnapshotJson + "}",
       R"({"type":"session_opened","session_id":")" + std::string(S) + R"(","snapshot":)" + kSnapshotJson + "}"},
      {R"({"type":"turn_finished","seq":1,"result":{"type":"ok","error":null}})",
       R"({"type":"turn_finished","seq":1,"result":{"type":"ok"}})"},
      {R"({"type":"effort_changed","seq":1,"effort":["claude","max"]})",
       R"({"type":"effort_changed","seq":1,"effort":{"provider":"claude","effort":"max"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.input), c.written) << c.input;
}

// Pins the wording as well as the position of read errors. Numbers show why the wording matters:
// -1 is an invalid value for an unsigned field, whereas 18446744073709551616, which is 2^64 and
// one too large, is read as floating point and reported as an invalid type.
TEST(TurnEvent, ReadErrorsNameTheFault) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Unknown tags are answered with this complete list. Its order is also the numbering that
  // match_tag returns, so a new tag changes both.
  const std::string all_tags =
      "`session_opened`, `state_changed`, `message_appended`, `message_updated`, `tool_use_appended`, "
      "`tool_result`, `files_changed`, `model_changed`, `effort_changed`, `provider_session_updated`, "
      "`unknown_stream_event`, `question_asked`, `question_answered`, `permission_requested`, "
      "`permission_responded`, `turn_finished`";
  // The column depends on when the fault is found. A bad tag is reported where it was read: in
  // {"type":"closed"} the closing quote of the tag is column 16. The other members are buffered
  // and carry no position, so their faults are reported at the end of the object: the -1 ends at
  // column 32, but the error names column 48, the closing brace. Repeating a known member is an
  // error, unlike a repeated key in a free-form object.
  const Case cases[] = {
      {R"({"type":"closed"})", "unknown variant `closed`, expected one of " + all_tags + " at line 1 column 16"},
      {R"({"type":"State_Changed","seq":1})",
       "unknown variant `State_Changed`, expected one of " + all_tags + " at line 1 column 23"},
      {R"({"type":3,"seq":1})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"seq":1,"state":"idle"})", "missing field `type` at line 1 column 24"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"state_changed","type":"state_changed","seq":1,"state":"idle"})",
       "duplicate field `type` at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected internally tagged enum TurnEvent at line 1 column 1"},
      {R"("state_changed")",
       "invalid type: string \"state_changed\", expected internally tagged enum TurnEvent at line 1 column 15"},
      {R"({"type":"message_appended","kind":"user"})", "missing field `seq` at line 1 column 41"},
      {R"({"type":"state_changed","state":"idle"})", "missing field `seq` at line 1 column 39"},
      {R"({"type":"state_changed","seq":-1,"state":"idle"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"type":"state_changed","seq":1.0,"state":"idle"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 49"},
      {R"({"type":"state_changed","seq":18446744073709551616,"state":"idle"})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 66"},
      {R"({"type":"state_changed","seq":1,"seq":2,"state":"idle"})", "duplicate field `seq` at line 1 column 55"},
      {R"(["state_changed",7])",
       "invalid length 1, expected struct variant TurnEvent::StateChanged with 2 elements at line 1 column 19"},
      {R"(["state_changed",7,"idle",0])", "invalid length 3, expected 2 elements in sequence at line 1 column 28"},
      {R"({"type":"tool_result","seq":1,"id":")" + std::string(T) + R"(","output":1})",
       "missing field `is_error` at line 1 column 85"},
      {R"({"type":"provider_session_updated","seq":1,"provider_session_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 67"},
      {R"({"type":"turn_finished","seq":1,"result":{"type":"error"}})", "missing field `error` at line 1 column 58"},
      {R"({"type":"message_appended","seq":1,"id":"x","role":"user","kind":"user"})",
       "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 72"},
      {R"({"type":"state_changed","seq":1,"state":"idle")", "EOF while parsing an object at line 1 column 46"},
      {R"({"type":"state_changed","seq":1,"state":"idle"} x)", "trailing characters at line 1 column 49"},
      {"{\"type\":\"raw\xff\"}", "invalid unicode code point at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Compares the complete message with its position, whereas the snapshot cases cut the position
  // off.
  for (const auto& c : cases) EXPECT_EQ(reread(c.input), c.error) << c.input;
}

TEST(TurnEvent, DeepNestingInsideAnEventFails) {
  // The text before the output value is 83 characters long, so the nth opening bracket stands at
  // column 83 + n. The expected column 211 is therefore the 128th of the 200 brackets: reading
  // stops on the way down, long before the brackets close, which bounds the recursion.
  std::string input = R"({"type":"tool_result","seq":1,"id":")" + std::string(T) + R"(","output":)" +
                      std::string(200, '[') + std::string(200, ']') + R"(,"is_error":false})";
  EXPECT_EQ(reread(input), "recursion limit exceeded at line 1 column 211");
}

TEST(TurnEvent, MatchTag) {
  // The value is the tag's place in the list of sixteen, from 0 for session_opened to 15 for
  // turn_finished. Matching is exact: a capital letter gives no value, not a fallback.
  EXPECT_EQ(TurnEvent::match_tag("turn_finished").value(), 15u);
  EXPECT_EQ(TurnEvent::match_tag("session_opened").value(), 0u);
  EXPECT_FALSE(TurnEvent::match_tag("Turn_finished").has_value());
}

TEST(TurnEvent, SequenceNumbers) {
  auto variants = every_variant();
  // session_opened has no sequence number, so callers must expect seq() to be empty.
  EXPECT_FALSE(variants[0].event.seq().has_value());
  TurnEvent e = variants[1].event;
  // Replaces the 7 that the table gave this event.
  e.set_seq(99);
  EXPECT_EQ(e.seq(), 99u);
}

TEST(Answers, ReadFromText) {
  // A repeated question keeps its last answer, here "3" over "2", the same rule as for the answers
  // inside a question_answered event.
  auto a = events::answers_from_json(R"({"b":"2","a":"1","b":"3"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->at("b"), "3");
  // Answers are read straight from the text, so the error points at the value itself: the 1 is the
  // sixth character. Inside an event, the same fault would be placed at the end of the object.
  EXPECT_EQ(events::answers_from_json(R"({"a":1})").error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  // The bracket already shows the wrong type before anything is consumed, hence column 0.
  EXPECT_EQ(events::answers_from_json("[]").error().to_string(),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// Puts a snapshot text, valid or not, inside a session_opened event and returns what reread makes
// of it. Snapshots are thus tested as buffered members of an event.
std::string snapshot_event(const std::string& snapshot) {
  return reread(R"({"type":"session_opened","session_id":")" + std::string(S) + R"(","snapshot":)" + snapshot + "}");
}

TEST(Snapshot, RequiredAndOptionalMembers) {
  // Returns a copy of kSnapshotJson with the first occurrence of one fragment replaced; an empty
  // replacement removes a member. The fragment has to occur in the text, or the case would not
  // test what it says.
  auto with = [](const std::string& from, const std::string& to) {
    std::string s = kSnapshotJson;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // Besides the empty string, expected has a second special value, "array", handled in the loop
  // below. Anything else is an error message without its position.
  struct Case {
    std::string snapshot;
    std::string expected;  // empty: reads and writes back as kSnapshotJson
  };
  // provider_session_id may be left out, while title, model, effort, file_changes, diff and
  // is_error may not; null does not stand in for a boolean. In the case with "messages":5, the old
  // array moves to the unknown member "m", which keeps the text well-formed so that only the type
  // is at fault. As an array, a snapshot needs its eight values in written order; seven give a
  // length error.
  const Case cases[] = {
      {with(R"("provider_session_id":null,)", ""), ""},
      {with(R"("title":"Untitled",)", R"("title":"Untitled","unknown":{"x":1},)"), ""},
      {with(R"("is_error":false)", R"("is_error":false,"extra":1)"), ""},
      {with(R"("tool_use_id":")" + std::string(T),
            R"("tool_use_id":")" + std::string("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")),
       ""},
      {with(R"("title":"Untitled",)", ""), "missing field `title`"},
      {with(R"("model":{"provider":"claude","model":"opus47_long_context"},)", ""), "missing field `model`"},
      {with(R"("effort":{"provider":"claude","effort":"x_high"},)", ""), "missing field `effort`"},
      {with(R"(,"messages":[)", R"(,"messages":5,"m":[)"), "invalid type: integer `5`, expected a sequence"},
      {with(
           R"("file_changes":[{"path":"a.txt","status":"modified","diff":"@@ -1 +1 @@","additions":1,"deletions":4294967295}],)",
           ""),
       "missing field `file_changes`"},
      {with(R"("is_error":false)", R"("is_error":null)"), "invalid type: null, expected a boolean"},
      {with(R"("is_error":false)", R"("is_error":"false")"), "invalid type: string \"false\", expected a boolean"},
      {with(R"("is_error":false)", R"("x":1)"), "missing field `is_error`"},
      {with(R"("deletions":4294967295)", R"("deletions":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("additions":1)", R"("additions":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("additions":1)", R"("additions":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {with(R"("diff":"@@ -1 +1 @@",)", ""), "missing field `diff`"},
      {with(R"("tool_use_id":")" + std::string(T) + "\"", R"("tool_use_id":"nope")"),
       "UUID parsing failed: invalid character: found `n` at 1"},
      {with(R"("state":"idle")", R"("state":"Idle")"),
       "unknown variant `Idle`, expected one of `idle`, `streaming`, `awaiting_tool`, `awaiting_user_question`, "
       "`interrupting`, `crashed`, `resuming`, `hibernated`, `closed`"},
      {with(R"("cwd":".")", R"("cwd":".","cwd":"/")"), "duplicate field `cwd`"},
      {with(R"("messages":[{)", R"("messages":[7,{)"), "invalid type: integer `7`, expected struct Message"},
      {R"([")" + std::string(S) + R"(",".",null,"t",["claude","haiku"],["claude","low"],"idle",[]])", "array"},
      {R"([")" + std::string(S) + R"(",".",null,"t",["claude","haiku"],["claude","low"],"idle"])",
       "invalid length 7, expected struct SessionSnapshot with 8 elements"},
  };
  for (const auto& c : cases) {
    std::string got = snapshot_event(c.snapshot);
    if (c.expected.empty()) {
      // Accepted variants must come back exactly as kSnapshotJson: added members are dropped, a
      // missing optional one returns as null, and an upper-case id is lowered.
      EXPECT_EQ(
          got, R"({"type":"session_opened","session_id":")" + std::string(S) + R"(","snapshot":)" + kSnapshotJson + "}")
          << c.snapshot;
    } else if (c.expected == "array") {
      // The array case holds other values than the sample, so only a fragment is looked for. It
      // shows that the title and the model, itself an array of provider and name, landed in the
      // right members.
      EXPECT_NE(got.find(R"("title":"t","model":{"provider":"claude","model":"haiku"})"), std::string::npos) << got;
    } else {
      // Cuts the message before its position, which would shift with the length of each edited
      // text. A message without a position stays whole, because substr then runs to the end.
      EXPECT_EQ(got.substr(0, got.find(" at line ")), c.expected) << c.snapshot;
    }
  }
}

// Tests a message by itself, outside an event. Unset options must be written as null and the empty
// change list as [], so the text always has the same members.
TEST(Snapshot, MessageWithEveryOptionNullReadsBackEqual) {
  session::Message m;
  m.id = id<events::MessageId>(M);
  m.role = events::Role::User;
  m.kind = events::MessageKind::User;
  m.content = "hi";
  std::string text;
  m.serialize(text);
  EXPECT_EQ(
      text,
      R"({"id":")" + std::string(M) +
          R"(","role":"user","kind":"user","content":"hi","tool_name":null,"tool_use_id":null,"result_for_tool_use_id":null,"input":null,"file_changes":[],"is_error":false})");
  // Parsing into a held value first means that the message is read from a tree with sorted keys,
  // not in the order it was written. The reader must therefore find members by name.
  core::json::Value held = core::json::parse(text).value();
  session::Message back;
  // The reading callback returns only a status; assign puts the message into back when reading
  // succeeds. That is why the status is asserted before back is compared.
  auto s = core::json::read_value_tree(
      held, [&](core::json::Deserializer& d) { return core::json::assign(back, session::Message::deserialize(d)); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(back, m);
  // Field names are matched whole and by exact case, and an unknown one gives no value, which is
  // what lets a reader skip members it does not know.
  EXPECT_EQ(session::Message::match_field("result_for_tool_use_id"), session::Message::FieldName::ResultForToolUseId);
  EXPECT_FALSE(session::Message::match_field("Result").has_value());
}

}  // namespace
