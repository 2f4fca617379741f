/*
 * Pins the JSON text and the error messages of the small records: enumerations, message deltas,
 * turn results, errors, models, questions and session updates. Records that can be both read and
 * written go through one table check, which reads a text, writes the record back and compares the
 * outcome, so a row shows what is accepted and also how it is normalised. Enumerations use the
 * same helper with lambdas, since their readers and writers are free functions. Error sentences,
 * agent names and held JSON values are checked directly. The expected strings are exact, so a
 * reworded message or a reordered member fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/error/session_error.hpp"
#include "garrul/core/events/enums.hpp"
#include "garrul/core/events/manager_update.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/events/question.hpp"
#include "garrul/core/events/turn_result.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/model/model.hpp"
#include "support/records_support.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace model = garrul::core::model;
using core::error::ManagerError;
using core::error::SessionError;
using records_test::read_buffered;

namespace {

// One expected string serves for success and failure alike, so a reader that wrongly accepts an
// input shows up as a mismatch just as one that wrongly refuses it.
struct Case {
  std::string input;
  std::string result;  // the record written back, or the error
};

// Needs a record type with a static `deserialize` and a `serialize` that writes into a string. A
// mismatch does not stop the loop, so one run reports all failing rows, each with its input.
template <class T>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_buffered(c.input, T::deserialize, [](std::string& out, const T& v) { v.serialize(out); }), c.result)
        << c.input;
  }
}

// The names are lower case with an underscore before each inner capital, while digits stay
// attached to the word before them: `Opus47LongContext` becomes `opus47_long_context` and `XHigh`
// becomes `x_high`.
TEST(ValueEnumerations, WrittenAsTheirNames) {
  // The writers append and do not clear, so five calls leave five quoted names side by side with
  // no separator.
  std::string out;
  events::write_json(out, events::Role::Assistant);
  events::write_json(out, events::MessageKind::AssistantText);
  events::write_json(out, events::SessionState::AwaitingUserQuestion);
  model::write_json(out, model::ClaudeModel::Opus47LongContext);
  model::write_json(out, model::ClaudeEffort::XHigh);
  EXPECT_EQ(out, R"("assistant""assistant_text""awaiting_user_question""opus47_long_context""x_high")");
}

TEST(ValueEnumerations, ReadByExactName) {
  auto role = [](std::string_view text) {
    return read_buffered(text, events::read_role, [](std::string& out, events::Role r) { events::write_json(out, r); });
  };
  auto state = [](std::string_view text) {
    return read_buffered(text, events::read_session_state,
                         [](std::string& out, events::SessionState s) { events::write_json(out, s); });
  };
  EXPECT_EQ(role(R"("assistant")"), R"("assistant")");
  // Case counts: `Assistant` is refused although `assistant` is a variant, and the message repeats
  // the text as it was given.
  EXPECT_EQ(role(R"("Assistant")"),
            "unknown variant `Assistant`, expected one of `user`, `assistant`, `system`, `tool`");
  EXPECT_EQ(role(R"("bot")"), "unknown variant `bot`, expected one of `user`, `assistant`, `system`, `tool`");
  // A variant without content may also come as a map of one member whose value is null or an empty
  // object. Other content is not ignored: the 1 below is refused.
  EXPECT_EQ(state(R"({"streaming":null})"), R"("streaming")");
  EXPECT_EQ(state(R"({"streaming":{}})"), R"("streaming")");
  EXPECT_EQ(state(R"({"streaming":1})"), "invalid type: integer `1`, expected unit");
  // A bare number does not choose a state, unlike the `type` tag of a message delta, where 0
  // selects `text`.
  EXPECT_EQ(state("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(state(R"("Streaming")"),
            "unknown variant `Streaming`, expected one of `idle`, `streaming`, `awaiting_tool`, "
            "`awaiting_user_question`, `interrupting`, `crashed`, `resuming`, `hibernated`, `closed`");
  // `tool` is a valid role and the start of both `tool_use` and `tool_result`, but it is no
  // message kind, so neither a partial match nor a mix-up of the two enumerations may pass.
  auto kind = read_buffered(R"("tool")", events::read_message_kind,
                            [](std::string& out, events::MessageKind k) { events::write_json(out, k); });
  EXPECT_EQ(kind,
            "unknown variant `tool`, expected one of `user`, `assistant_text`, `thinking`, `tool_use`, "
            "`tool_result`, `file_change`, `system`, `question`");
}

// The tag decides which member is required: `text` and `thinking` need `text`, `tool_input` needs
// `input`, and `replace` needs `content`. The tag may come after its member, as in
// `{"text":"a","type":"text"}`, so the member has to be held until the tag is known. Writing puts
// the tag first again.
TEST(MessageDelta, WrittenAndRead) {
  // A numeric tag counts from 0, so 0 gives `text` and 4 is just past the four variants. In the
  // array form the tag is taken off before the length is counted: `["text"]` fails with length 0
  // and `["thinking","a","b"]` with length 2. A null `input` is a value and is kept, whereas an
  // absent one is an error. Keys inside `input` come back sorted, so `b` and `a` are written as
  // `a` and `b`.
  check_table<events::MessageDelta>({
      {R"({"type":"text","text":"Hello there"})", R"({"type":"text","text":"Hello there"})"},
      {R"({"text":"a","type":"text"})", R"({"type":"text","text":"a"})"},
      {R"({"type":"thinking","text":"one"})", R"({"type":"thinking","text":"one"})"},
      {R"({"type":"tool_input","input":{"path":"README.md"}})",
       R"({"type":"tool_input","input":{"path":"README.md"}})"},
      {R"({"type":"tool_input","input":{"b":1,"a":[2]}})", R"({"type":"tool_input","input":{"a":[2],"b":1}})"},
      {R"({"type":"tool_input","input":null})", R"({"type":"tool_input","input":null})"},
      {R"({"type":"replace","content":"Hello there"})", R"({"type":"replace","content":"Hello there"})"},
      {R"({"type":0,"text":"by position"})", R"({"type":"text","text":"by position"})"},
      {R"(["replace","c"])", R"({"type":"replace","content":"c"})"},
      {R"({"type":"tool_input"})", "missing field `input`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"replace"})", "missing field `content`"},
      {R"({"type":4,"text":"x"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `thinking`, `tool_input`, `replace`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"({"type":"text","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(["text"])", "invalid length 0, expected struct variant MessageDelta::Text with 1 element"},
      {R"(["thinking","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MessageDelta"},
      {R"({"text":"a"})", "missing field `type`"},
  });
}

// The variant name sits in `type` and its content beside it in `error`. Only the `error` variant
// requires that content; for `ok` and `user_interrupted` it may be absent or null, but a map or a
// number there is refused.
TEST(TurnResult, WrittenAndRead) {
  // The array length includes the tag here, unlike for message deltas: `["ok"]` has length 1 and
  // is too short, `["ok",null]` is right, and `["ok",null,1]` has length 3. A repeated `error` is
  // reported even when `type` is absent, so duplicates are noticed before missing members. Members
  // with other names, such as `extra`, are skipped.
  check_table<events::TurnResult>({
      {R"({"type":"ok"})", R"({"type":"ok"})"},
      {R"({"type":"user_interrupted"})", R"({"type":"user_interrupted"})"},
      {R"({"type":"error","error":{"type":"busy"}})", R"({"type":"error","error":{"type":"busy"}})"},
      {R"({"error":{"type":"closed"},"type":"error"})", R"({"type":"error","error":{"type":"closed"}})"},
      {R"({"type":"error","error":{"type":"provider","message":"x"},"extra":true})",
       R"({"type":"error","error":{"type":"provider","message":"x"}})"},
      {R"({"type":"ok","error":null})", R"({"type":"ok"})"},
      {R"({"type":{"ok":null}})", R"({"type":"ok"})"},
      {R"(["error",{"type":"not_running"}])", R"({"type":"error","error":{"type":"not_running"}})"},
      {R"(["ok",null])", R"({"type":"ok"})"},
      {R"({"type":"ok","error":{"type":"busy"}})", "invalid type: map, expected unit variant TurnResult::Ok"},
      {R"({"type":"user_interrupted","error":1})",
       "invalid type: integer `1`, expected unit variant TurnResult::UserInterrupted"},
      {R"({"type":"error"})", "missing field `error`"},
      {R"({"error":{"type":"busy"}})", "missing field `type`"},
      {R"({"type":"ok","type":"ok"})", "duplicate field `type`"},
      {R"({"type":"error","error":{"type":"busy"},"error":{"type":"busy"}})", "duplicate field `error`"},
      {R"({"error":{"type":"busy"},"error":{"type":"busy"}})", "duplicate field `error`"},
      {R"({"type":"fine"})", "unknown variant `fine`, expected one of `ok`, `user_interrupted`, `error`"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TurnResult"},
      {R"(["ok"])", "invalid length 1, expected adjacently tagged enum TurnResult"},
      {R"(["ok",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("ok")", "invalid type: string \"ok\", expected adjacently tagged enum TurnResult"},
      {R"({"type":"error","error":{"type":"provider"}})", "missing field `message`"},
  });
}

// The layout is that of the turn result, with `message` as the content member. `provider` is the
// one variant that carries a text, and that text is required.
TEST(SessionError, WrittenAndRead) {
  // `detail` is not a member of the record and is ignored, but `message` on `busy` is content for
  // a variant that has none: null passes and a string is refused. The null is not written back, so
  // that row gives just `{"type":"busy"}`.
  check_table<SessionError>({
      {R"({"type":"user_interrupted"})", R"({"type":"user_interrupted"})"},
      {R"({"type":"provider","message":"mock failure"})", R"({"type":"provider","message":"mock failure"})"},
      {R"({"message":"m","type":"provider"})", R"({"type":"provider","message":"m"})"},
      {R"({"type":"busy","message":null})", R"({"type":"busy"})"},
      {R"({"type":"closed","detail":"x"})", R"({"type":"closed"})"},
      {R"({"type":"not_running"})", R"({"type":"not_running"})"},
      {R"({"type":"busy","message":"x"})", "invalid type: string \"x\", expected unit variant SessionError::Busy"},
      {R"({"type":"provider"})", "missing field `message`"},
      {R"({"type":"provider","message":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"provider","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"type":"gone"})",
       "unknown variant `gone`, expected one of `user_interrupted`, `provider`, `busy`, `closed`, `not_running`"},
      {R"(["busy"])", "invalid length 1, expected adjacently tagged enum SessionError"},
      {R"(["provider","why"])", R"({"type":"provider","message":"why"})"},
  });
}

// `provider` puts its message after a fixed prefix; the other four errors are constant sentences.
TEST(SessionError, HumanTexts) {
  EXPECT_EQ(SessionError::user_interrupted().to_string(), "user interrupted");
  EXPECT_EQ(SessionError::provider("exit 3").to_string(), "provider error: exit 3");
  EXPECT_EQ(SessionError::busy().to_string(), "conversation is busy");
  EXPECT_EQ(SessionError::closed().to_string(), "conversation is closed");
  EXPECT_EQ(SessionError::not_running().to_string(), "conversation is not running");
}

// Pairs the sentence from `to_string` with the form from `debug_string`, which is the variant name
// followed, where the error carries a text, by that text quoted in brackets.
TEST(ManagerError, HumanAndDiagnosticTexts) {
  struct Row {
    ManagerError error;
    std::string human;
    std::string diagnostic;
  };
  // A carried text enters the sentence unchanged but is escaped in the diagnostic. In the last row
  // the sentence ends in a real line break, while the diagnostic shows a backslash and an n. An
  // invalid slash command gets no prefix, so its text is the whole sentence. An empty model name
  // still leaves its quotes, so it can be seen in both forms.
  const Row rows[] = {
      {ManagerError::capacity(), "too many live conversations", "Capacity"},
      {ManagerError::not_found(), "conversation not found", "NotFound"},
      {ManagerError::missing_working_directory(), "choose a working directory before starting a session",
       "MissingWorkingDirectory"},
      {ManagerError::duplicate_id(), "a session with that id already exists", "DuplicateId"},
      {ManagerError::invalid_slash_command("usage: /model <name>"), "usage: /model <name>",
       R"(InvalidSlashCommand("usage: /model <name>"))"},
      {ManagerError::unsupported_model(""), "model provider '' is not supported by this session",
       R"(UnsupportedModel(""))"},
      {ManagerError::unsupported_effort("huge"), "reasoning effort 'huge' is not supported by this session",
       R"(UnsupportedEffort("huge"))"},
      {ManagerError::persistence("disk \"full\"\n"), "persistence error: disk \"full\"\n",
       R"(Persistence("disk \"full\"\n"))"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.to_string(), r.human);
    EXPECT_EQ(r.error.debug_string(), r.diagnostic);
  }
}

// Both members are required, in either order, and writing puts `provider` first. The accepted
// model names are those of the record, so the agent's name `claude-opus-4-7` is refused.
TEST(Model, WrittenAndRead) {
  // The empty object reports `provider`, so the tag is checked before the content. Either member
  // also takes the map form, as in `{"claude":null}`. With a single provider to choose from, the
  // message names it without the words "one of".
  check_table<model::Model>({
      {R"({"provider":"claude","model":"opus47_long_context"})",
       R"({"provider":"claude","model":"opus47_long_context"})"},
      {R"({"model":"sonnet","provider":"claude"})", R"({"provider":"claude","model":"sonnet"})"},
      {R"({"provider":"claude","model":"sonnet","context":1})", R"({"provider":"claude","model":"sonnet"})"},
      {R"({"provider":{"claude":null},"model":{"opus47":null}})", R"({"provider":"claude","model":"opus47"})"},
      {R"(["claude","haiku"])", R"({"provider":"claude","model":"haiku"})"},
      {R"({"provider":"claude"})", "missing field `model`"},
      {R"({"model":"haiku"})", "missing field `provider`"},
      {R"({})", "missing field `provider`"},
      {R"({"provider":"other","model":"haiku"})", "unknown variant `other`, expected `claude`"},
      {R"({"provider":"claude","model":"Opus47"})",
       "unknown variant `Opus47`, expected one of `haiku`, `sonnet`, `opus47`, `opus47_long_context`"},
      {R"({"provider":"claude","model":"claude-opus-4-7"})",
       "unknown variant `claude-opus-4-7`, expected one of `haiku`, `sonnet`, `opus47`, `opus47_long_context`"},
      {R"({"provider":"claude","provider":"claude","model":"haiku"})", "duplicate field `provider`"},
      {R"({"provider":"claude","model":"haiku","model":"haiku"})", "duplicate field `model`"},
      {R"(["claude"])", "invalid length 1, expected adjacently tagged enum Model"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Model"},
      {R"(["claude","haiku",1])", "invalid length 3, expected 2 elements in sequence"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum Model"},
  });
  // The layout is the same with `effort` as the content member. The record spells the level
  // `x_high`; `xhigh` is the agent's spelling and is refused, so a name meant for the agent cannot
  // be stored in a record and read back.
  check_table<model::ReasoningEffort>({
      {R"({"provider":"claude","effort":"x_high"})", R"({"provider":"claude","effort":"x_high"})"},
      {R"(["claude","max"])", R"({"provider":"claude","effort":"max"})"},
      {R"({"provider":"claude","effort":"xhigh"})",
       "unknown variant `xhigh`, expected one of `low`, `medium`, `high`, `x_high`, `max`"},
      {R"(["claude"])", "invalid length 1, expected adjacently tagged enum ReasoningEffort"},
      {"null", "invalid type: null, expected adjacently tagged enum ReasoningEffort"},
  });
}

// One value has three spellings that must stay apart: `opus47_long_context` in records,
// `claude-opus-4-7[1m]` for the agent and `Claude(Opus47LongContext)` in diagnostics.
TEST(Model, NamesForTheAgentAndDiagnostics) {
  EXPECT_EQ(model::agent_name(model::ClaudeModel::Opus47), "claude-opus-4-7");
  // The long-context model differs from the plain one by the suffix alone, so dropping it would
  // silently name the other model.
  EXPECT_EQ(model::agent_name(model::ClaudeModel::Opus47LongContext), "claude-opus-4-7[1m]");
  EXPECT_EQ(model::agent_name(model::ClaudeEffort::XHigh), "xhigh");
  EXPECT_EQ(model::Model::Claude(model::ClaudeModel::Opus47LongContext).debug_string(), "Claude(Opus47LongContext)");
  EXPECT_EQ(model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh).debug_string(), "Claude(XHigh)");
}

// Two members are read under two spellings, `prompt` or `question` and `multi_select` or
// `multiSelect`. Writing uses the first of each pair, whichever was read.
TEST(Questions, WrittenAndRead) {
  // Both spellings fill the same member, so giving both is a duplicate even when the values agree,
  // and the error uses the written name. An option object may leave out `preview`, which is then
  // written as null. The array form has only positions to go by and needs the null:
  // `["A","d",null]` is read, but `["A","d"]` fails with length 2. `multi_select` has no default,
  // and neither null nor the string "true" will do.
  check_table<events::QuestionPrompt>({
      {R"({"prompt":"Which?","header":"Pick","options":[{"label":"A","description":"first","preview":"# A"}],"multi_select":true})",
       R"({"prompt":"Which?","header":"Pick","options":[{"label":"A","description":"first","preview":"# A"}],"multi_select":true})"},
      {R"({"question":"Q","header":"H","options":[],"multiSelect":false,"other":1})",
       R"({"prompt":"Q","header":"H","options":[],"multi_select":false})"},
      {R"({"prompt":"Q","header":"H","options":[{"label":"A","description":"d"}],"multi_select":false})",
       R"({"prompt":"Q","header":"H","options":[{"label":"A","description":"d","preview":null}],"multi_select":false})"},
      {R"({"prompt":"Q","header":"H","options":[{"label":"A","description":"d","preview":null,"x":2}],"multi_select":false})",
       R"({"prompt":"Q","header":"H","options":[{"label":"A","description":"d","preview":null}],"multi_select":false})"},
      {R"(["Q","H",[["A","d",null]],true])",
       R"({"prompt":"Q","header":"H","options":[{"label":"A","description":"d","preview":null}],"multi_select":true})"},
      {R"({"prompt":"Q","question":"Q","header":"H","options":[],"multi_select":false})", "duplicate field `prompt`"},
      {R"({"prompt":"Q","header":"H","options":[],"multi_select":false,"multiSelect":true})",
       "duplicate field `multi_select`"},
      {R"({"prompt":"Q","options":[],"multi_select":false})", "missing field `header`"},
      {R"({"prompt":"Q","header":"H","options":[]})", "missing field `multi_select`"},
      {R"({"header":"H","options":[],"multi_select":false})", "missing field `prompt`"},
      {R"({"prompt":"Q","header":"H","options":[],"multi_select":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"prompt":"Q","header":"H","options":[],"multi_select":null})", "invalid type: null, expected a boolean"},
      {R"({"prompt":"Q","header":"H","options":[{"label":"A"}],"multi_select":false})", "missing field `description`"},
      {R"(["Q","H",[]])", "invalid length 3, expected struct QuestionPrompt with 4 elements"},
      {R"({"prompt":"Q","header":"H","options":[["A","d"]],"multi_select":false})",
       "invalid length 2, expected struct QuestionOption with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct QuestionPrompt"},
  });
}

// Takes the other route to the same records, from a JSON value already parsed instead of from
// text. The alternative spellings and the error messages have to match those of the text route.
TEST(Questions, AgentInputFromAHeldValue) {
  auto value = core::json::parse(
      R"([{"question":"Color?","header":"Color","options":[{"label":"Red","description":"warm"}],"multiSelect":false}])");
  ASSERT_TRUE(value.has_value());
  auto questions = events::questions_from_value(*value);
  ASSERT_TRUE(questions.has_value()) << questions.error().to_string();
  // A wrong size must end the test here, because the next check reads the first element.
  ASSERT_EQ(questions->size(), 1u);
  EXPECT_EQ((*questions)[0].prompt, "Color?");
  // Going back through a JSON value sorts the keys, so `header` comes first, whereas `serialize`
  // starts with `prompt`. The spellings that were read are not restored: `question` comes out as
  // `prompt`.
  EXPECT_EQ(
      core::json::to_string(events::questions_to_value(*questions)),
      R"([{"header":"Color","multi_select":false,"options":[{"description":"warm","label":"Red","preview":null}],"prompt":"Color?"}])");

  auto bad = core::json::parse(R"([{"question":"Q","header":"H","options":[{"label":"A"}],"multiSelect":true}])");
  // One option without `description` fails the whole list; no partly read questions are returned.
  auto failed = events::questions_from_value(*bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "missing field `description`");
  // An empty object is not taken for an empty list, so the caller has to pass the list itself and
  // not an object around it.
  EXPECT_EQ(events::questions_from_value(core::json::Value(core::json::Object{})).error().to_string(),
            "invalid type: map, expected a sequence");
}

TEST(ManagerUpdate, WrittenWithItsSessionId) {
  // The id is given in upper case and written in lower case below, so the written text need not
  // equal the text that was parsed.
  auto id = events::SessionId::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
  EXPECT_EQ((events::ManagerUpdate{events::ManagerUpdate::Kind::Created, id}).to_json(),
            R"({"type":"created","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ((events::ManagerUpdate{events::ManagerUpdate::Kind::Destroyed, id}).to_json(),
            R"({"type":"destroyed","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

}  // namespace
