// Decoding the core's event texts: one valid event of every type, the decoding rules as one table,
// and the errors' kinds and paths.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/garrul/DecodingError.hpp"
#include "murmelo/garrul/TurnEvent.hpp"

namespace murmelo::garrul {
namespace {

using Kind = DecodingError::Kind;
using Event = TurnEvent;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Differs from kId so that a mix-up of message_id and id shows in a test.
const std::string kOther = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
// The result is dereferenced unchecked, so kId must be a well-formed UUID, and it must stay above
// this line: these variables are initialised in the order they are written.
const Uuid kUuid = *Uuid::parse(kId);

// extra closes the object after a comma, so it needs at least one member. Cases pass just one of
// its two default keys to show that the other is required.
std::string message(const std::string& extra = R"("file_changes":[],"is_error":false)") {
  return R"({"id":")" + kId + R"(","role":"assistant","kind":"assistant_text","content":"hi","tool_name":null,)" +
         R"("tool_use_id":null,"result_for_tool_use_id":null,"input":null,)" + extra + "}";
}

// messages goes between the brackets as it is: "" gives an empty array, and several messages would
// need their own commas.
std::string snapshot(const std::string& messages) {
  return R"({"id":")" + kId + R"(","cwd":"/work","provider_session_id":null,"title":"Untitled",)" +
         R"("model":{"provider":"claude","model":"opus47"},"effort":{"provider":"claude","effort":"x_high"},)" +
         R"("state":"idle","messages":[)" + messages + "]}";
}

// fields comes first in the single question and is followed by a comma, so it must hold at least
// one member and no comma at its end.
std::string question(const std::string& fields) {
  return R"({"type":"question_asked","seq":4,"id":")" + kId + R"(","questions":[{)" + fields +
         R"(,"header":"H","options":[{"label":"A","description":"first","preview":null}]}]})";
}

std::string finished(const std::string& result) {
  return R"({"type":"turn_finished","seq":9,"result":)" + result + "}";
}

std::string decision(const std::string& d) {
  return R"({"type":"permission_responded","seq":3,"id":")" + kId + R"(","decision":)" + d + "}";
}

// The count is a text rather than a number so that cases can pass what no unsigned 32-bit integer
// holds, such as -1, 1.5, 4294967296 or a quoted "1".
std::string fileChange(const std::string& additions) {
  return R"({"type":"files_changed","seq":2,"changes":[{"path":"a","status":"modified","diff":"","additions":)" +
         additions + R"(,"deletions":0}]})";
}

std::string modelValue(const std::string& v) { return R"({"type":"model_changed","seq":1,"model":)" + v + "}"; }

// One valid event of each of the sixteen types, as the core writes them.
const std::vector<std::string>& everyType() {
  // The order is part of the data: the position of each text must equal the index of its
  // alternative in the event's value. Each text must also start with {"type":" and, apart from the
  // first, have a member after "seq", because the test below cuts the texts at those places.
  static const std::vector<std::string> events{
      R"({"type":"session_opened","session_id":")" + kId + R"(","snapshot":)" + snapshot(message()) + "}",
      R"({"type":"state_changed","seq":1,"state":"awaiting_user_question"})",
      R"({"type":"message_appended","seq":2,"id":")" + kId + R"(","role":"tool","kind":"file_change"})",
      R"({"type":"message_updated","seq":3,"id":")" + kId + R"(","delta":{"type":"replace","content":"x"}})",
      R"({"type":"tool_use_appended","seq":4,"id":")" + kId + R"(","message_id":")" + kOther +
          R"(","name":"Read","input":{"file":"a"}})",
      R"({"type":"tool_result","seq":5,"id":")" + kId + R"(","output":["x",1],"is_error":true})",
      fileChange("1"),
      modelValue(R"({"provider":"claude","model":"haiku"})"),
      R"({"type":"effort_changed","seq":8,"effort":{"provider":"claude","effort":"low"}})",
      R"({"type":"provider_session_updated","seq":9,"provider_session_id":"abc"})",
      R"({"type":"unknown_stream_event","seq":10,"raw":"{\"type\":\"future\"}"})",
      question(R"("prompt":"P","multi_select":true)"),
      R"({"type":"question_answered","seq":12,"id":")" + kId + R"(","answers":{"P":"A"}})",
      R"({"type":"permission_requested","seq":13,"request":{"id":")" + kId +
          R"(","tool_name":"Bash","input":{"command":"ls"},"suggestions":[{"type":"addRules"}],"raw_context":null}})",
      decision(R"({"type":"deny","message":"no"})"),
      finished(R"({"type":"ok"})"),
  };
  return events;
}

TEST(TurnEventDecode, EveryTypeDecodesToItsCaseAndOnlySessionOpenedGoesWithoutSeq) {
  const auto& events = everyType();
  ASSERT_EQ(events.size(), 16u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    const Event e = Event::decode(events[i]);
    EXPECT_EQ(e.value.index(), i);
    // {"type":" is nine characters long, so the name starts at 9 and ends before the next quote:
    // for state_changed that quote is at 22, which gives 13 characters.
    const auto type = events[i].substr(9, events[i].find('"', 9) - 9);
    EXPECT_EQ(e.type(), type);
    EXPECT_EQ(e.seq().has_value(), i != 0);

    // Without its "seq", every type but session_opened fails as a whole.
    const auto at = events[i].find(R"("seq":)");
    // session_opened has no seq to cut out, and npos must not reach the position arithmetic below.
    if (at == std::string::npos) continue;
    // Cuts from the key up to and including the next comma, so the rest stays valid JSON:
    // {"type":"state_changed","seq":1,"state":...} becomes {"type":"state_changed","state":...}.
    // The first match is the event's own seq because it stands right behind type.
    const auto end = events[i].find(',', at);
    const std::string withoutSeq = events[i].substr(0, at) + events[i].substr(end + 1);
    try {
      Event::decode(withoutSeq);
      ADD_FAILURE() << "decoded without seq: " << withoutSeq;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), Kind::keyNotFound);
      // The path leads to the object that lacks the key and does not name the key, so a key
      // missing at the top gives an empty path.
      EXPECT_TRUE(error.codingPath().empty());
    }
  }
}

TEST(TurnEventDecode, PayloadsHoldWhatTheTextSays) {
  const auto& events = everyType();
  const auto opened = Event::decode(events[0]);
  // snap refers to data reached through the decoded event, so opened has to stay a named variable
  // for as long as snap is used.
  const auto& snap = opened.as<Event::SessionOpened>()->snapshot;
  EXPECT_EQ(snap.cwd, "/work");
  EXPECT_EQ(snap.providerSessionID, std::nullopt);
  EXPECT_EQ(snap.model, JSONValue(JSONValue::Object{{"model", "opus47"}, {"provider", "claude"}}));
  ASSERT_EQ(snap.messages.size(), 1u);
  EXPECT_EQ(snap.messages[0].kind, MessageKind::assistantText);
  // A message's input of null reads as none. This differs from a tool use, where the key is
  // required and null stays a JSON null.
  EXPECT_EQ(snap.messages[0].input, std::nullopt);

  const auto tool = Event::decode(events[4]);
  EXPECT_EQ(tool.as<Event::ToolUseAppended>()->messageID, *Uuid::parse(kOther));
  const auto request = Event::decode(events[13]);
  EXPECT_EQ(request.as<Event::PermissionRequested>()->request.suggestions,
            JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"type", "addRules"}})}));
  EXPECT_EQ(Event::decode(events[15]), (Event{Event::TurnFinished{9, TurnResult{TurnResult::Ok{}}}}));
}

struct Case {
  const char* name;
  std::string json;
  std::optional<Kind> fails;                     // the kind of the error, or none when it decodes
  std::function<void(const Event&)> check = {};  // what a decoded event holds
};

// A failed ASSERT in a helper leaves the helper and not the test, so the null check guards the
// next line while the remaining rows still run. The same holds for the three expect helpers below.
void expectDelta(const Event& e, const Event::MessageDelta& delta) {
  ASSERT_NE(e.as<Event::MessageUpdated>(), nullptr);
  EXPECT_EQ(e.as<Event::MessageUpdated>()->delta, delta);
}

void expectResult(const Event& e, const TurnResult& result) {
  ASSERT_NE(e.as<Event::TurnFinished>(), nullptr);
  EXPECT_EQ(e.as<Event::TurnFinished>()->result, result);
}

void expectDecision(const Event& e, const PermissionDecision& d) {
  ASSERT_NE(e.as<Event::PermissionResponded>(), nullptr);
  EXPECT_EQ(e.as<Event::PermissionResponded>()->decision, d);
}

void expectQuestion(const Event& e, const std::string& prompt, bool multiSelect) {
  ASSERT_NE(e.as<Event::QuestionAsked>(), nullptr);
  EXPECT_EQ(e.as<Event::QuestionAsked>()->questions.at(0).prompt, prompt);
  EXPECT_EQ(e.as<Event::QuestionAsked>()->questions.at(0).multiSelect, multiSelect);
}

// Captures v by copy, since the parameter is gone by the time the loop calls the check. The row
// for the number 1 expects JSONValue(1.0), while kObject holds JSONValue(1): a decoded 1 has to
// equal both.
std::function<void(const Event&)> model(JSONValue v) {
  return [v](const Event& e) { EXPECT_EQ(e.as<Event::ModelChanged>()->model, v); };
}

// d is the delta's raw JSON with a type of its own; seq and id are filled in so that a failure can
// come from the delta alone.
std::string delta(const std::string& d) {
  return R"({"type":"message_updated","seq":3,"id":")" + kId + R"(","delta":)" + d + "}";
}

// What {"a":1} decodes to. The rows with both spellings of updated_input put it under the key that
// has to win.
const JSONValue kObject(JSONValue::Object{{"a", JSONValue(1)}});

// The kinds follow one scheme: a missing key is keyNotFound, null where a number is needed is
// valueNotFound, a value of the wrong JSON type is typeMismatch, and a value of the right type
// that is not acceptable, such as the state "Idle" or additions of -1, is dataCorrupted. Text that
// is not JSON is dataCorrupted too.
TEST(TurnEventDecode, TheDecodingRules) {
  // Second spellings are tried when the first is missing or null, not when it is wrong: prompt
  // null with question "Q" gives Q, prompt 1 with question "Q" fails. A first spelling of false is
  // a value and wins, so multi_select false beats multiSelect true.
  const Case cases[] = {
      // Open towards new kinds, strict about known ones.
      {"an unknown type keeps the whole object, seq included, and has no seq",
       R"({"type":"future_event","seq":7,"x":[1]})", std::nullopt,
       [](const Event& e) {
         const auto* u = e.as<Event::Unknown>();
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->type, "future_event");
         EXPECT_EQ(u->payload, JSONValue(JSONValue::Object{{"type", "future_event"},
                                                           {"seq", JSONValue(7)},
                                                           {"x", JSONValue(JSONValue::Array{JSONValue(1)})}}));
         // The 7 stays reachable in the payload, but seq() does not look there, so callers must
         // expect events without a number besides session_opened.
         EXPECT_EQ(e.seq(), std::nullopt);
       }},
      {"a text delta without text fails the whole event", delta(R"({"type":"text"})"), Kind::keyNotFound},
      {"a state outside SessionState fails", R"({"type":"state_changed","seq":1,"state":"Idle"})", Kind::dataCorrupted},
      {"a role outside Role fails",
       R"({"type":"message_appended","seq":2,"id":")" + kId + R"(","role":"robot","kind":"user"})",
       Kind::dataCorrupted},
      {"an unknown delta type keeps the whole delta", delta(R"({"type":"image","url":"x"})"), std::nullopt,
       [](const Event& e) {
         // The tag stands both in its own field and inside the kept object. Just the delta is
         // unknown here; the event around it is still a MessageUpdated.
         expectDelta(
             e, {Event::MessageDelta::Unknown{"image", JSONValue(JSONValue::Object{{"type", "image"}, {"url", "x"}})}});
       }},
      {"a thinking delta reads its text from text", delta(R"({"type":"thinking","text":"hm"})"), std::nullopt,
       [](const Event& e) { expectDelta(e, {Event::MessageDelta::Thinking{"hm"}}); }},
      {"a thinking delta with its text under thinking fails", delta(R"({"type":"thinking","thinking":"hm"})"),
       Kind::keyNotFound},
      {"a tool input of null is null", delta(R"({"type":"tool_input","input":null})"), std::nullopt,
       [](const Event& e) { expectDelta(e, {Event::MessageDelta::ToolInput{JSONValue()}}); }},
      {"a tool use's null input is null",
       R"({"type":"tool_use_appended","seq":4,"id":")" + kId + R"(","message_id":")" + kId +
           R"(","name":"Read","input":null})",
       std::nullopt, [](const Event& e) { EXPECT_TRUE(e.as<Event::ToolUseAppended>()->input.isNull()); }},
      {"a tool use without input fails",
       R"({"type":"tool_use_appended","seq":4,"id":")" + kId + R"(","message_id":")" + kId + R"(","name":"Read"})",
       Kind::keyNotFound},
      {"null suggestions are none",
       R"({"type":"permission_requested","seq":1,"request":{"id":")" + kId +
           R"(","tool_name":"Bash","input":{},"suggestions":null}})",
       std::nullopt,
       [](const Event& e) {
         // The row's text has suggestions as null and no raw_context at all; both end as none, so
         // the decoded request does not tell null from missing.
         const auto& r = e.as<Event::PermissionRequested>()->request;
         EXPECT_EQ(r.suggestions, std::nullopt);
         EXPECT_EQ(r.rawContext, std::nullopt);
       }},
      // Results and errors: two tagged objects nested.
      {"a provider error keeps its message",
       finished(R"({"type":"error","error":{"type":"provider","message":"quota"}})"), std::nullopt,
       [](const Event& e) { expectResult(e, {TurnResult::Error{GarrulError::provider("quota")}}); }},
      {"an unknown error keeps its type only", finished(R"({"type":"error","error":{"type":"melted","code":3}})"),
       std::nullopt,
       [](const Event& e) { expectResult(e, {TurnResult::Error{GarrulError::unknown("melted", std::nullopt)}}); }},
      {"a provider error without message fails", finished(R"({"type":"error","error":{"type":"provider"}})"),
       Kind::keyNotFound},
      {"an unknown result keeps the whole object", finished(R"({"type":"paused","n":1})"), std::nullopt,
       [](const Event& e) {
         // An unknown result keeps its other members, unlike the unknown error above, which drops
         // its code of 3.
         expectResult(
             e, {TurnResult::Unknown{"paused", JSONValue(JSONValue::Object{{"type", "paused"}, {"n", JSONValue(1)}})}});
       }},
      {"an error result without error fails", finished(R"({"type":"error"})"), Kind::keyNotFound},
      {"user_interrupted", finished(R"({"type":"user_interrupted"})"), std::nullopt,
       [](const Event& e) { expectResult(e, {TurnResult::UserInterrupted{}}); }},
      // Decisions and the fallback key.
      {"allow takes updatedInput when updated_input is null",
       decision(R"({"type":"allow","updated_input":null,"updatedInput":{"a":1}})"), std::nullopt,
       [](const Event& e) { expectDecision(e, {PermissionDecision::Allow{kObject}}); }},
      {"allow with neither key has none", decision(R"({"type":"allow"})"), std::nullopt,
       [](const Event& e) { expectDecision(e, {PermissionDecision::Allow{std::nullopt}}); }},
      {"updated_input wins over updatedInput", decision(R"({"type":"allow","updated_input":{"a":1},"updatedInput":2})"),
       std::nullopt, [](const Event& e) { expectDecision(e, {PermissionDecision::Allow{kObject}}); }},
      {"deny without message fails", decision(R"({"type":"deny"})"), Kind::keyNotFound},
      {"an unknown decision keeps the whole object", decision(R"({"type":"ask"})"), std::nullopt,
       [](const Event& e) {
         expectDecision(e, {PermissionDecision::Unknown{"ask", JSONValue(JSONValue::Object{{"type", "ask"}})}});
       }},
      // Questions and their fallback keys.
      {"prompt wins over question", question(R"("prompt":"P","question":"Q")"), std::nullopt,
       [](const Event& e) { expectQuestion(e, "P", false); }},
      {"a null prompt falls back to question", question(R"("prompt":null,"question":"Q")"), std::nullopt,
       [](const Event& e) { expectQuestion(e, "Q", false); }},
      {"neither prompt nor question fails", question(R"("text":"T")"), Kind::keyNotFound},
      {"a prompt of the wrong type fails without trying question", question(R"("prompt":1,"question":"Q")"),
       Kind::typeMismatch},
      {"multi_select false wins over multiSelect true",
       question(R"("prompt":"P","multi_select":false,"multiSelect":true)"), std::nullopt,
       [](const Event& e) { expectQuestion(e, "P", false); }},
      {"multiSelect alone counts", question(R"("prompt":"P","multiSelect":true)"), std::nullopt,
       [](const Event& e) { expectQuestion(e, "P", true); }},
      // Any JSON value, as it is.
      {"the number 1", modelValue("1"), std::nullopt, model(JSONValue(1.0))},
      {"the number 1.5", modelValue("1.5"), std::nullopt, model(JSONValue(1.5))},
      {"true", modelValue("true"), std::nullopt, model(JSONValue(true))},
      {"the text 1", modelValue(R"("1")"), std::nullopt, model(JSONValue("1"))},
      {"an empty array", modelValue("[]"), std::nullopt, model(JSONValue(JSONValue::Array{}))},
      {"an empty object", modelValue("{}"), std::nullopt, model(JSONValue(JSONValue::Object{}))},
      {"null", modelValue("null"), std::nullopt, model(JSONValue())},
      {"a model key that is missing fails", R"({"type":"model_changed","seq":1})", Kind::keyNotFound},
      // Integer widths, read from the number itself.
      {"additions of -1 fail", fileChange("-1"), Kind::dataCorrupted},
      {"additions of 4294967296 fail", fileChange("4294967296"), Kind::dataCorrupted},
      {"additions of 4294967295 decode", fileChange("4294967295"), std::nullopt,
       [](const Event& e) { EXPECT_EQ(e.as<Event::FilesChanged>()->changes.at(0).additions, 4294967295u); }},
      {"additions of 1.5 fail", fileChange("1.5"), Kind::dataCorrupted},
      {"additions as a text fail", fileChange(R"("1")"), Kind::typeMismatch},
      {"the largest seq is exact", R"({"type":"state_changed","seq":18446744073709551615,"state":"idle"})",
       std::nullopt, [](const Event& e) { EXPECT_EQ(e.seq(), 18446744073709551615ull); }},
      {"a seq one past the largest fails", R"({"type":"state_changed","seq":18446744073709551616,"state":"idle"})",
       Kind::dataCorrupted},
      {"a seq 2^53 + 1 keeps its last digit", R"({"type":"state_changed","seq":9007199254740993,"state":"idle"})",
       std::nullopt, [](const Event& e) { EXPECT_EQ(e.seq(), 9007199254740993ull); }},
      {"a negative seq fails", R"({"type":"state_changed","seq":-1,"state":"idle"})", Kind::dataCorrupted},
      {"a null seq fails", R"({"type":"state_changed","seq":null,"state":"idle"})", Kind::valueNotFound},
      // Answers are texts only.
      {"answers of texts decode",
       R"({"type":"question_answered","seq":1,"id":")" + kId + R"(","answers":{"a":"x","b":""}})", std::nullopt,
       [](const Event& e) {
         // An empty answer is a text like any other: "b" stays in the map with "" and is not
         // dropped.
         EXPECT_EQ(e.as<Event::QuestionAnswered>()->answers,
                   (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));
       }},
      {"an answer that is an array fails",
       R"({"type":"question_answered","seq":1,"id":")" + kId + R"(","answers":{"a":"x","b":["y"]}})",
       Kind::typeMismatch},
      // The snapshot's messages carry both of their always-written keys.
      {"a message without is_error fails",
       R"({"type":"session_opened","session_id":")" + kId + R"(","snapshot":)" +
           snapshot(message(R"("file_changes":[])")) + "}",
       Kind::keyNotFound},
      {"a message without file_changes fails",
       R"({"type":"session_opened","session_id":")" + kId + R"(","snapshot":)" +
           snapshot(message(R"("is_error":false)")) + "}",
       Kind::keyNotFound},
      {"a snapshot without messages decodes",
       R"({"type":"session_opened","session_id":")" + kId + R"(","snapshot":)" + snapshot("") + "}", std::nullopt,
       [](const Event& e) { EXPECT_TRUE(e.as<Event::SessionOpened>()->snapshot.messages.empty()); }},
      // UUIDs, key order, unknown keys.
      {"an id that is not a UUID fails",
       R"({"type":"message_appended","seq":2,"id":"67e55044-10b1-426f-9247","role":"user","kind":"user"})",
       Kind::dataCorrupted},
      {"an upper-case UUID decodes",
       R"({"type":"message_appended","seq":2,"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","role":"user","kind":"user"})",
       std::nullopt, [](const Event& e) { EXPECT_EQ(e.as<Event::MessageAppended>()->id, kUuid); }},
      {"keys in any order and keys no type lists",
       R"({"extra":{"deep":[1]},"state":"closed","seq":4,"type":"state_changed"})", std::nullopt,
       [](const Event& e) {
         // Equality with an event built without extra shows that unknown keys leave no trace in a
         // known event, in contrast to an unknown type, whose payload keeps them.
         EXPECT_EQ(e, (Event{Event::StateChanged{4, SessionState::closed}}));
       }},
      // Texts that are no event at all.
      {"not JSON", R"({"type":"state_changed",)", Kind::dataCorrupted},
      {"an array", R"([{"type":"state_changed"}])", Kind::typeMismatch},
      {"no type", R"({"seq":1})", Kind::keyNotFound},
      {"a type that is not a text", R"({"type":7})", Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The try stands inside the loop so that a decoding error ends its own row; an exception of
    // another type would end the whole test.
    try {
      const Event e = Event::decode(c.json);
      EXPECT_FALSE(c.fails) << "decoded: " << c.json;
      if (c.check && !c.fails) c.check(e);
    } catch (const DecodingError& error) {
      // ASSERT, because the next line dereferences fails. In the test's own body it ends the whole
      // loop, so rows behind an unexpected error are not run.
      ASSERT_TRUE(c.fails) << error.what();
      EXPECT_EQ(error.kind(), *c.fails) << error.what();
    }
  }
}

TEST(TurnEventDecode, ErrorsNameThePathToTheFailingValue) {
  // In the first row entry 0 decodes, so the index has to come from the position of the bad entry.
  // Its status "m" passes too, so status is not held to words such as "modified".
  struct PathCase {
    std::string json;
    // An array position is an element of its own, written "[1]", and what() joins it without a
    // dot: changes, [1], additions becomes changes[1].additions. For a missing key the path ends
    // at the object that lacks it, and the key appears in the message; for a bad value it ends at
    // the value.
    std::vector<std::string> path;
    std::string what;
  } cases[] = {
      {R"({"type":"files_changed","seq":2,"changes":[{"path":"a","status":"m","diff":"","additions":1,"deletions":0},)"
       R"({"path":"b","status":"m","diff":"","additions":-3,"deletions":0}]})",
       {"changes", "[1]", "additions"},
       "data corrupted at changes[1].additions: -3 is not an unsigned 32-bit integer"},
      {delta(R"({"type":"text"})"), {"delta"}, R"(key not found at delta: no value for the key "text")"},
      {R"({"type":"state_changed","seq":"1","state":"idle"})",
       {"seq"},
       "type mismatch at seq: expected a number, found string"},
  };
  for (const auto& c : cases) {
    try {
      Event::decode(c.json);
      ADD_FAILURE() << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

// The first text would be readable JSON but for one byte, and it also lacks seq. It must still
// fail as dataCorrupted and not as keyNotFound, which shows that the encoding is checked ahead of
// the contents.
TEST(TurnEventDecode, TextThatIsNotUtf8FailsBeforeParsing) {
  // 0xFF occurs nowhere in UTF-8, C0 AF is an overlong form of "/", and ED A0 80 encodes the
  // surrogate U+D800; UTF-8 forbids all three.
  for (const std::string& text : {std::string("{\"type\":\"state_changed\",\"x\":\"\xff\"}"), std::string("\xc0\xaf"),
                                  std::string("{\"type\":\"\xed\xa0\x80\"}")}) {
    try {
      Event::decode(text);
      ADD_FAILURE();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), Kind::dataCorrupted);
      EXPECT_TRUE(e.codingPath().empty());
      // dataCorrupted also stands for broken JSON, so the message is what tells the two apart.
      EXPECT_EQ(e.description(), "event JSON is not valid UTF-8");
    }
  }
}

TEST(TurnEventDecode, NestingBeyondTheLimitFailsWithoutExhaustingTheStack) {
  // The brackets balance and a model may be any JSON value, so depth is the sole reason for this
  // text to fail. A decoder that recursed once per level with no limit could run out of stack
  // here, and that would end the program instead of throwing.
  const std::string deep = modelValue(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(Event::decode(deep), DecodingError);
  // With the event's own object this is 201 levels, which must stay within the limit; the limit
  // may lie anywhere from there to below the 100001 levels above.
  const std::string fine = modelValue(std::string(200, '[') + std::string(200, ']'));
  EXPECT_NO_THROW(Event::decode(fine));
}

}  // namespace
}  // namespace murmelo::garrul
