/*
 * Feeds events to apply_event_to_snapshot and checks the session snapshot they leave behind: its
 * messages, state, model, effort and provider session. Most events are written as JSON and parsed
 * by ev, so a test also fails if that form is no longer accepted. The snapshot is changed in
 * place, so the steps within a test build on each other and their order matters. The last test
 * applies one list of events with and without a MessageIndex and expects equal snapshots after
 * every event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/session/apply_event.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace session = garrul::core::session;
using events::TurnEvent;
using session::apply_event_to_snapshot;

namespace {

// Fixed ids, so that results can be compared as text. M and N are used as message ids and T as a
// tool use id; some tests also use M as a question id.
constexpr const char* M = "11111111-2222-4333-8444-555555555555";
constexpr const char* N = "22222222-2222-4333-8444-555555555555";
constexpr const char* T = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Text that does not parse is reported as a failure with the JSON, and the test goes on with a
// default event instead of reading an empty result.
TurnEvent ev(const std::string& json) {
  auto e = TurnEvent::from_json(json);
  EXPECT_TRUE(e) << json << ": " << (e ? "" : e.error().to_string());
  return e ? *e : TurnEvent{};
}

std::string appendedJson(const char* id, const char* role = "assistant", const char* kind = "assistant_text") {
  return std::string(R"({"type":"message_appended","seq":1,"id":")") + id + R"(","role":")" + role + R"(","kind":")" +
         kind + R"("})";
}

// The body is raw JSON placed behind the delta's type, so it must hold whole members: "text":"Hel"
// gives {"type":"text","text":"Hel"}. All updates carry the number 2, and the tests rely on
// repeated numbers being applied all the same.
std::string text_delta(const char* id, const char* type, const std::string& body) {
  return std::string(R"({"type":"message_updated","seq":2,"id":")") + id + R"(","delta":{"type":")" + type + "\"," +
         body + "}}";
}

session::SessionSnapshot fresh() {
  session::SessionSnapshot s;
  // Each call makes a new id, so two fresh snapshots are never equal. Tests that compare snapshots
  // copy one instead.
  s.id = events::SessionId::create();
  s.cwd = ".";
  s.title = "Untitled";
  return s;
}

}  // namespace

TEST(ApplyEvent, MessageDeltasAppendReplaceAndSetInput) {
  auto s = fresh();
  apply_event_to_snapshot(s, ev(appendedJson(M)));
  apply_event_to_snapshot(s, ev(text_delta(M, "text", R"("text":"Hel")")));
  // A thinking delta appends to the same content as a text delta: "Hel" and "lo" become "Hello".
  apply_event_to_snapshot(s, ev(text_delta(M, "thinking", R"("text":"lo")")));
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].content, "Hello");
  apply_event_to_snapshot(s, ev(text_delta(M, "replace", R"("content":"Bye")")));
  EXPECT_EQ(s.messages[0].content, "Bye");
  apply_event_to_snapshot(s, ev(text_delta(M, "tool_input", R"("input":{"a":1})")));
  // A second input takes the place of the first and is not merged with it, even when its JSON type
  // differs.
  apply_event_to_snapshot(s, ev(text_delta(M, "tool_input", R"("input":[2])")));
  EXPECT_EQ(s.messages[0].input, core::json::parse("[2]").value());

  // A text message has no tool fields, no file changes and is no error.
  const auto& m = s.messages[0];
  EXPECT_FALSE(m.tool_name || m.tool_use_id || m.result_for_tool_use_id);
  EXPECT_TRUE(m.file_changes.empty());
  EXPECT_FALSE(m.is_error);

  // An update of an unknown message changes nothing.
  auto before = s;
  apply_event_to_snapshot(s, ev(text_delta(N, "text", R"("text":"x")")));
  EXPECT_EQ(s, before);
}

TEST(ApplyEvent, ToolUseFillsItsMessageOrMakesOne) {
  auto s = fresh();
  apply_event_to_snapshot(s, ev(appendedJson(M, "assistant", "tool_use")));
  // The message is found by "message_id", not by the event's own id, which ends up in tool_use_id.
  // Filling a message that exists leaves its content empty.
  apply_event_to_snapshot(s, ev(std::string(R"({"type":"tool_use_appended","seq":2,"id":")") + T +
                                R"(","message_id":")" + M + R"(","name":"Read","input":{"file":"a"}})"));
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].content, "");
  EXPECT_EQ(s.messages[0].tool_name, "Read");
  EXPECT_EQ(s.messages[0].tool_use_id->to_string(), T);
  EXPECT_EQ(s.messages[0].kind, events::MessageKind::ToolUse);

  // No message has the id N yet, so one is added with that id, and the tool's name becomes its
  // content as well.
  apply_event_to_snapshot(s, ev(std::string(R"({"type":"tool_use_appended","seq":3,"id":")") + T +
                                R"(","message_id":")" + N + R"(","name":"Bash","input":null})"));
  ASSERT_EQ(s.messages.size(), 2u);
  const auto& made = s.messages[1];
  EXPECT_EQ(made.id.to_string(), N);
  EXPECT_EQ(made.role, events::Role::Assistant);
  EXPECT_EQ(made.kind, events::MessageKind::ToolUse);
  EXPECT_EQ(made.content, "Bash");
  EXPECT_EQ(made.tool_name, "Bash");
}

TEST(ApplyEvent, ToolResultContentIsTheOutputsCompactJson) {
  // The content is JSON and not plain text: a string keeps its quotes and escapes, spaces between
  // tokens go, object keys are sorted, and null becomes the word null.
  struct Case {
    const char* output;
    const char* content;
  } cases[] = {
      {R"("contents")", R"("contents")"},
      {R"("a\"b")", R"("a\"b")"},
      {R"({ "b" : 1, "a" : [true] })", R"({"a":[true],"b":1})"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto s = fresh();
    apply_event_to_snapshot(s, ev(std::string(R"({"type":"tool_result","seq":1,"id":")") + T + R"(","output":)" +
                                  c.output + R"(,"is_error":true})"));
    ASSERT_EQ(s.messages.size(), 1u);
    const auto& m = s.messages[0];
    EXPECT_EQ(m.content, c.content) << c.output;
    EXPECT_EQ(m.role, events::Role::Tool);
    EXPECT_EQ(m.kind, events::MessageKind::ToolResult);
    EXPECT_EQ(m.result_for_tool_use_id->to_string(), T);
    // The link to the tool use is kept in result_for_tool_use_id; tool_use_id stays empty, so a
    // result cannot be mistaken for the use itself.
    EXPECT_FALSE(m.tool_use_id);
    EXPECT_TRUE(m.is_error);
    // The event carries only the tool use id, so the message gets a newly made id of version 4.
    EXPECT_EQ(m.id.uuid().version(), 4);
  }
}

TEST(ApplyEvent, FilesChangedAddsASystemMessage) {
  auto s = fresh();
  apply_event_to_snapshot(
      s,
      ev(R"({"type":"files_changed","seq":1,"changes":[{"path":"a","status":"modified","diff":"d","additions":1,"deletions":2}]})"));
  ASSERT_EQ(s.messages.size(), 1u);
  // The content is a fixed text; paths, diffs and counts are found in file_changes only.
  EXPECT_EQ(s.messages[0].content, "Changed files");
  EXPECT_EQ(s.messages[0].role, events::Role::System);
  EXPECT_EQ(s.messages[0].kind, events::MessageKind::FileChange);
  ASSERT_EQ(s.messages[0].file_changes.size(), 1u);
  EXPECT_EQ(s.messages[0].file_changes[0].deletions, 2u);
}

TEST(ApplyEvent, QuestionsAndAnswersBecomeMessagesAndMoveTheState) {
  auto s = fresh();
  apply_event_to_snapshot(
      s,
      ev(R"({"type":"question_asked","seq":1,"id":")" + std::string(M) +
         R"(","questions":[{"prompt":"Pick","header":"H","options":[{"label":"1","description":"d","preview":null}],"multi_select":false},{"prompt":"Second","header":"","options":[],"multi_select":true}]})"));
  EXPECT_EQ(s.state, events::SessionState::AwaitingUserQuestion);
  ASSERT_EQ(s.messages.size(), 1u);
  // Only the first question's prompt becomes the content. The input keeps the whole list, here
  // both questions.
  EXPECT_EQ(s.messages[0].content, "Pick");
  EXPECT_EQ(s.messages[0].kind, events::MessageKind::Question);
  EXPECT_EQ(s.messages[0].role, events::Role::Assistant);
  EXPECT_NE(s.messages[0].id.to_string(), M);  // the question id is not the message id
  ASSERT_TRUE(s.messages[0].input && s.messages[0].input->is_array());
  EXPECT_EQ(s.messages[0].input->as_array()->size(), 2u);

  // Answers are listed in the byte order of their keys, whatever order they came in.
  apply_event_to_snapshot(s, ev(R"({"type":"question_answered","seq":2,"id":")" + std::string(M) +
                                R"(","answers":{"b":"second","a":"first"}})"));
  // The answer ends the wait for the user and puts the session back to streaming.
  EXPECT_EQ(s.state, events::SessionState::Streaming);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[1].content, "first, second");
  EXPECT_EQ(s.messages[1].role, events::Role::User);
  EXPECT_EQ(core::json::to_string(*s.messages[1].input), R"({"a":"first","b":"second"})");

  // No question at all gives an empty content.
  auto t = fresh();
  apply_event_to_snapshot(t,
                          ev(R"({"type":"question_asked","seq":1,"id":")" + std::string(M) + R"(","questions":[]})"));
  // at() throws if no message was added, where [] would read past the end.
  EXPECT_EQ(t.messages.at(0).content, "");
}

TEST(ApplyEvent, StateModelEffortAndProviderSession) {
  auto s = fresh();
  // All steps run on one snapshot, so each expected state depends on the step before. The last two
  // rows show that finishing a turn and an unknown event leave the state alone, and a denied
  // permission returns to streaming just before them.
  struct Step {
    const char* json;
    events::SessionState state;
  } steps[] = {
      {R"({"type":"state_changed","seq":1,"state":"streaming"})", events::SessionState::Streaming},
      {R"({"type":"permission_requested","seq":2,"request":{"id":"11111111-2222-4333-8444-555555555555","tool_name":"Bash","input":{},"suggestions":null,"raw_context":null}})",
       events::SessionState::AwaitingTool},
      {R"({"type":"permission_responded","seq":3,"id":"11111111-2222-4333-8444-555555555555","decision":{"type":"deny","message":"no"}})",
       events::SessionState::Streaming},
      {R"({"type":"turn_finished","seq":4,"result":{"type":"ok"}})", events::SessionState::Streaming},
      {R"({"type":"unknown_stream_event","seq":5,"raw":"{}"})", events::SessionState::Streaming},
  };
  for (const auto& step : steps) {
    apply_event_to_snapshot(s, ev(step.json));
    EXPECT_EQ(s.state, step.state) << step.json;
  }
  // Permission requests and responses move the state but add no message.
  EXPECT_TRUE(s.messages.empty());

  apply_event_to_snapshot(s, ev(R"({"type":"model_changed","seq":6,"model":{"provider":"claude","model":"sonnet"}})"));
  apply_event_to_snapshot(s, ev(R"({"type":"effort_changed","seq":7,"effort":{"provider":"claude","effort":"low"}})"));
  apply_event_to_snapshot(s, ev(R"({"type":"provider_session_updated","seq":8,"provider_session_id":"abc"})"));
  // The model and the effort are stored under the provider that the event names.
  EXPECT_EQ(s.model.claude, garrul::core::model::ClaudeModel::Sonnet);
  EXPECT_EQ(s.effort.claude, garrul::core::model::ClaudeEffort::Low);
  EXPECT_EQ(s.provider_session_id, "abc");
}

TEST(ApplyEvent, SessionOpenedReplacesTheWholeSnapshot) {
  auto s = fresh();
  apply_event_to_snapshot(s, ev(appendedJson(M)));
  // Differs from the first snapshot in id, title and folder, and has no messages. The comparison
  // below therefore fails if any of these, or the message already added, is left over.
  auto other = fresh();
  other.title = "Other";
  other.cwd = "/tmp";
  TurnEvent opened{TurnEvent::SessionOpened{other.id, other}};
  apply_event_to_snapshot(s, opened);
  EXPECT_EQ(s, other);
}

// Finding messages through an index changes nothing: the first message of a repeated id is the
// one updated, and a snapshot replaced by "session_opened" is indexed afresh.
TEST(ApplyEvent, AnIndexFindsTheSameMessagesAsTheWalk) {
  auto replacement = fresh();
  replacement.messages.push_back(session::Message{});
  replacement.messages.back().id = events::MessageId::parse(N).value();
  // None of these events may create a message with a generated id, or the two snapshots would
  // differ for that reason alone. The tool use is fine because N already exists by then.
  const std::vector<TurnEvent> events = {
      ev(appendedJson(M)),
      ev(appendedJson(N)),
      ev(appendedJson(M)),  // a second message with the first one's id
      ev(text_delta(M, "text", R"("text":"to the first")")),
      ev(text_delta(N, "text", R"("text":"n")")),
      ev(std::string(R"({"type":"tool_use_appended","seq":2,"id":")") + T + R"(","message_id":")" + N +
         R"(","name":"Read","input":{}})"),
      TurnEvent{TurnEvent::SessionOpened{replacement.id, replacement}},
      ev(text_delta(M, "text", R"("text":"gone")")),
      ev(text_delta(N, "text", R"("text":"kept")")),
      ev(appendedJson(M)),
      ev(text_delta(M, "text", R"("text":"new")")),
  };
  auto walked = fresh();
  // A copy and not a second fresh snapshot, so that both have the same session id.
  auto indexed = walked;
  // Starts empty and is kept for the whole list, because what it remembers from earlier events is
  // what is being tested.
  session::MessageIndex index;
  for (std::size_t i = 0; i < events.size(); ++i) {
    apply_event_to_snapshot(walked, events[i]);
    apply_event_to_snapshot(indexed, events[i], index);
    // Comparing after each event names the first one where the two ways part.
    ASSERT_EQ(indexed, walked) << "after event " << i;
  }
  // The replacement holds only N, so the update "gone" finds no message and is dropped, "kept"
  // goes to N at position 0, and M is appended again at position 1 and gets "new". An index left
  // from before would still place M at 0 and write its text into N's message.
  ASSERT_EQ(indexed.messages.size(), 2u);
  EXPECT_EQ(indexed.messages[0].content, "kept");
  EXPECT_EQ(indexed.messages[1].content, "new");
}
