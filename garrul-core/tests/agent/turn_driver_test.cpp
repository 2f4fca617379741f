/*
 * Feeds scripted agent output to a TurnDriver and compares the turn events it emits, mostly as
 * JSON text. The tests go through drive, which queues the lines in a channel, closes the sending
 * side, runs the driver until it returns and hands back the events both raw and with ids replaced
 * by placeholders such as <1>. The seq numbers in the expected texts count from 1 without gaps, so
 * a lost or extra event shifts all that follow. RecordingDelegate takes the place of the party
 * that registers or refuses the agent's control requests.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "agent_test_support.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/parser/stream_event.hpp"
#include "garrul/core/rt/channel.hpp"
#include "garrul/core/turn/turn_driver.hpp"
#include "turn_test_support.hpp"

namespace rt = garrul::core::rt;
namespace turn = garrul::core::turn;
namespace process = garrul::core::process;
namespace permission = garrul::core::permission;
namespace events = garrul::core::events;
namespace json = garrul::core::json;
using agent_test::normalized;
using agent_test::RecordingSink;
using Lines = std::vector<std::string>;

namespace {

// Records what the driver asks of its delegate, in order.
class RecordingDelegate final : public turn::ControlRequestDelegate {
 public:
  rt::Task<void> register_question(events::QuestionId id, std::string request_id,
                                   std::optional<std::string> tool_use_id, json::Value input) override {
    // A missing tool use id is written as "-", so that it stays visible when the call is compared
    // as one text.
    add("question " + id.to_string() + " " + request_id + " " + tool_use_id.value_or("-") + " " +
        json::to_string(input));
    co_return;
  }
  rt::Task<void> register_permission(permission::PermissionRequestId id, std::string request_id,
                                     std::optional<std::string> tool_use_id, json::Value input) override {
    add("permission " + id.to_string() + " " + request_id + " " + tool_use_id.value_or("-") + " " +
        json::to_string(input));
    co_return;
  }
  rt::Task<void> respond_to_provider_request(std::string request_id, std::optional<std::string> tool_use_id,
                                             permission::PermissionDecision decision) override {
    add("respond " + request_id + " " + tool_use_id.value_or("-") + " " + decision.to_json());
    co_return;
  }
  // Returns a copy made under the lock, so the caller's list does not change if more calls are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The one place that changes calls_. The lock lets the driver's coroutine record on a different
  // thread from the one that reads.
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The events field holds JSON texts with placeholder ids for comparing, raw the same events as
// typed values with their real ids, and end tells why the driver stopped.
struct Run {
  std::vector<std::string> events;
  turn::DriverEnd end;
  std::vector<events::TurnEvent> raw;
};

// Feeds the lines (and an optional read failure) through a fresh driver.
Run drive(const Lines& lines, std::shared_ptr<turn::ControlRequestDelegate> delegate = nullptr, bool cancelled = false,
          std::optional<process::ProcessError> failure = std::nullopt) {
  auto sink = std::make_shared<RecordingSink>();
  rt::CancellationToken token;
  // Cancelled before the driver sees any line, so these runs show how the turn ends and not how a
  // wait is broken off.
  if (cancelled) token.cancel();
  turn::TurnDriver driver(sink, token);
  if (delegate) driver.with_control_delegate(delegate);
  // The lines are all sent before the driver starts to read, so they must fit into the channel's
  // capacity. With more, send would wait for room that nobody makes.
  auto [tx, rx] = rt::make_channel<process::LineItem>(process::kLineChannelCapacity);
  const auto end =
      rt::block_on([](turn::TurnDriver& d, process::LineReceiver& r, rt::Sender<process::LineItem> s, const Lines& ls,
                      std::optional<process::ProcessError> f) -> rt::Task<turn::DriverEnd> {
        for (const auto& l : ls) {
          process::LineItem item{process::RawJsonLine{l}};
          co_await s.send(std::move(item));
        }
        // The failure comes after the lines, in the same channel, just as a reader would deliver
        // it.
        if (f) {
          process::LineItem item{*f};
          co_await s.send(std::move(item));
        }
        { auto closing = std::move(s); }
        // The sender has been destroyed by now, which closes the channel. Otherwise a run without
        // a result line would wait forever for the next item and never report the end of output.
        co_return co_await d.run_receiver(r);
      }(driver, rx, std::move(tx), lines, failure));
  auto raw = sink->events();
  // Both forms come from the same snapshot of the sink, so index i means the same event in each.
  return Run{normalized(raw), end, raw};
}

// Carries an additional member to show that unknown fields do not disturb a known line.
const std::string kSystem = R"({"type":"system","subtype":"init","session_id":"s-1","extra":1})";
const std::string kResultOk =
    R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s-1"})";
// Wraps a stream event as the agent prints it. The argument is pasted in unchecked and must be
// complete JSON.
std::string sse(const std::string& event) { return R"({"type":"stream_event","event":)" + event + "}"; }
// The index ties a block's start, deltas and stop together, so the three helpers must be given the
// same number for one block.
std::string block_start(int i, const std::string& block) {
  return sse(R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + block + "}");
}
std::string delta(int i, const std::string& d) {
  return sse(R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":)" + d + "}");
}
// For example, block_stop(0) gives a stream_event line whose event is
// {"type":"content_block_stop","index":0}.
std::string block_stop(int i) { return sse(R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"); }

// The first event of a turn, expected even when no line arrives at all.
const std::string kStreamingState = R"({"type":"state_changed","seq":1,"state":"streaming"})";

}  // namespace

TEST(TurnDriver, StreamedTextTurn) {
  // Nine lines give eight events. The first comes from the start of the turn, the system line
  // gives one, the block start one, the two deltas one each and the result three. Message start,
  // block stop and message stop give none, and neither does the assistant line, because its text
  // was already streamed.
  const auto run =
      drive({kSystem, sse(R"({"type":"message_start","message":{"id":"m"}})"),
             block_start(0, R"({"type":"text","text":""})"), delta(0, R"({"type":"text_delta","text":"Hel"})"),
             delta(0, R"({"type":"text_delta","text":"lo"})"), block_stop(0), sse(R"({"type":"message_stop"})"),
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})", kResultOk});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                kStreamingState,
                R"({"type":"provider_session_updated","seq":2,"provider_session_id":"s-1"})",
                R"({"type":"message_appended","seq":3,"id":"<1>","role":"assistant","kind":"assistant_text"})",
                R"({"type":"message_updated","seq":4,"id":"<1>","delta":{"type":"text","text":"Hel"}})",
                R"({"type":"message_updated","seq":5,"id":"<1>","delta":{"type":"text","text":"lo"}})",
                R"({"type":"provider_session_updated","seq":6,"provider_session_id":"s-1"})",
                R"({"type":"state_changed","seq":7,"state":"idle"})",
                R"({"type":"turn_finished","seq":8,"result":{"type":"ok"}})",
            }));
  EXPECT_EQ(run.end, turn::DriverEnd::Result);
}

TEST(TurnDriver, CompleteAssistantMessagesWithoutStreaming) {
  // Without streaming the complete message is the only source, so its blocks become messages in
  // their order. The empty text block gives a message without an update, the image is passed over,
  // and so four blocks use three ids.
  const auto run = drive(
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"thinking","thinking":"hm"},{"type":"image"},{"type":"text","text":"A"}]}})",
       kResultOk});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                kStreamingState,
                R"({"type":"message_appended","seq":2,"id":"<1>","role":"assistant","kind":"assistant_text"})",
                R"({"type":"message_appended","seq":3,"id":"<2>","role":"assistant","kind":"thinking"})",
                R"({"type":"message_updated","seq":4,"id":"<2>","delta":{"type":"thinking","text":"hm"}})",
                R"({"type":"message_appended","seq":5,"id":"<3>","role":"assistant","kind":"assistant_text"})",
                R"({"type":"message_updated","seq":6,"id":"<3>","delta":{"type":"text","text":"A"}})",
                R"({"type":"provider_session_updated","seq":7,"provider_session_id":"s-1"})",
                R"({"type":"state_changed","seq":8,"state":"idle"})",
                R"({"type":"turn_finished","seq":9,"result":{"type":"ok"}})",
            }));
}

TEST(TurnDriver, StreamedToolUseAndItsResultShareOneId) {
  // The input arrives in pieces that are JSON only once joined: {"b":1, and "a":2} give an object
  // whose keys come out sorted. A text delta inside a tool block is ignored, and so are a delta
  // and a stop for block 7, which was never started. The second tool gets no piece at all, so its
  // input is null in spite of the {} in its start.
  const auto run = drive({
      block_start(0, R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{}})"),
      delta(0, R"({"type":"input_json_delta","partial_json":"{\"b\":1,"})"),
      delta(0, R"({"type":"input_json_delta","partial_json":"\"a\":2}"})"),
      delta(0, R"({"type":"text_delta","text":"ignored"})"),
      block_stop(0),
      block_start(1, R"({"type":"tool_use","id":"toolu_2","name":"Ls","input":{}})"),
      block_stop(1),
      delta(7, R"({"type":"text_delta","text":"no such block"})"),
      block_stop(7),
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"body"},{"type":"text","text":"x"},{"bad":1}]}})",
      R"({"type":"user","message":{"content":"plain"}})",
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":[1],"is_error":true})",
      kResultOk,
  });
  // The two results arrive in different forms, one inside a user message and one as a line of its
  // own. Both name the provider's tool id, and the event carries the id given out when the tool
  // use was announced: <2> for toolu_1 and <4> for toolu_2. A missing is_error counts as false.
  EXPECT_EQ(
      run.events,
      (std::vector<std::string>{
          kStreamingState,
          R"({"type":"message_appended","seq":2,"id":"<1>","role":"assistant","kind":"tool_use"})",
          R"({"type":"tool_use_appended","seq":3,"id":"<2>","message_id":"<1>","name":"Read","input":{"a":2,"b":1}})",
          R"({"type":"message_appended","seq":4,"id":"<3>","role":"assistant","kind":"tool_use"})",
          R"({"type":"tool_use_appended","seq":5,"id":"<4>","message_id":"<3>","name":"Ls","input":null})",
          R"({"type":"tool_result","seq":6,"id":"<2>","output":"body","is_error":false})",
          R"({"type":"tool_result","seq":7,"id":"<4>","output":[1],"is_error":true})",
          R"({"type":"provider_session_updated","seq":8,"provider_session_id":"s-1"})",
          R"({"type":"state_changed","seq":9,"state":"idle"})",
          R"({"type":"turn_finished","seq":10,"result":{"type":"ok"}})",
      }));
}

TEST(TurnDriver, AssistantLinesAfterStreamingAndEmptyBlocks) {
  // An empty text block is announced but gets no update, while a thinking block that starts with
  // text gets one at once. The redacted block gives no event and its delta is dropped with it. The
  // closing assistant line adds nothing once blocks have been streamed.
  const auto run = drive({block_start(0, R"({"type":"text","text":""})"), block_stop(0),
                          block_start(1, R"({"type":"thinking","thinking":"pre"})"), block_stop(1),
                          block_start(2, R"({"type":"redacted_thinking","data":"x"})"),
                          delta(2, R"({"type":"text_delta","text":"dropped"})"),
                          R"({"type":"assistant","message":{"content":[{"type":"text","text":"again"}]}})", kResultOk});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                kStreamingState,
                R"({"type":"message_appended","seq":2,"id":"<1>","role":"assistant","kind":"assistant_text"})",
                R"({"type":"message_appended","seq":3,"id":"<2>","role":"assistant","kind":"thinking"})",
                R"({"type":"message_updated","seq":4,"id":"<2>","delta":{"type":"thinking","text":"pre"}})",
                R"({"type":"provider_session_updated","seq":5,"provider_session_id":"s-1"})",
                R"({"type":"state_changed","seq":6,"state":"idle"})",
                R"({"type":"turn_finished","seq":7,"result":{"type":"ok"}})",
            }));
}

TEST(TurnDriver, MalformedAndUnknownLinesBecomeUnknownEvents) {
  // Text that is no JSON, the empty line included, is passed on unchanged. A line that parses but
  // has no known type or lacks a needed part is written out again from the parsed value, which
  // sorts the keys of the mystery line. The ping gives no event, and the rate limit line counts
  // only for its session id.
  const auto run = drive({"not json", "", R"({"type":"assistant"})", R"({"type":"mystery","b":1,"a":2})", "[1,2]",
                          sse(R"({"type":"ping"})"), R"({"type":"rate_limit_event","session_id":"s-2"})", kResultOk});
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            kStreamingState,
                            R"({"type":"unknown_stream_event","seq":2,"raw":"not json"})",
                            R"({"type":"unknown_stream_event","seq":3,"raw":""})",
                            R"({"type":"unknown_stream_event","seq":4,"raw":"{\"type\":\"assistant\"}"})",
                            R"({"type":"unknown_stream_event","seq":5,"raw":"{\"a\":2,\"b\":1,\"type\":\"mystery\"}"})",
                            R"({"type":"unknown_stream_event","seq":6,"raw":"[1,2]"})",
                            R"({"type":"provider_session_updated","seq":7,"provider_session_id":"s-2"})",
                            R"({"type":"provider_session_updated","seq":8,"provider_session_id":"s-1"})",
                            R"({"type":"state_changed","seq":9,"state":"idle"})",
                            R"({"type":"turn_finished","seq":10,"result":{"type":"ok"}})",
                        }));
}

TEST(TurnDriver, HowTheTurnEnds) {
  // The last field is the expected final event, end the reason the driver returns. A failure, if
  // given, follows the lines.
  struct Case {
    const char* name;
    Lines lines;
    bool cancelled;
    std::optional<process::ProcessError> failure;
    std::string last;
    turn::DriverEnd end;
  };
  // The seq values follow from the lines: streaming, idle and finished make 3, and the session id
  // of kSystem adds one to make 4. The results used here carry no session id and so add nothing.
  // Once cancelled, a turn counts as interrupted, even if the result reports an error. The error
  // text is trimmed, so "  mock failure \n" becomes "mock failure".
  const std::vector<Case> cases = {
      {"output ends before any line: not a success",
       {},
       false,
       std::nullopt,
       R"({"type":"turn_finished","seq":3,"result":{"type":"error","error":{"type":"provider","message":"claude output ended without a result"}}})",
       turn::DriverEnd::OutputEnded},
      {"output ends after cancelling",
       {kSystem},
       true,
       std::nullopt,
       R"({"type":"turn_finished","seq":4,"result":{"type":"user_interrupted"}})",
       turn::DriverEnd::OutputEnded},
      {"a result after cancelling is an interruption whatever it says",
       {R"({"type":"result","is_error":true,"result":"boom"})"},
       true,
       std::nullopt,
       R"({"type":"turn_finished","seq":3,"result":{"type":"user_interrupted"}})",
       turn::DriverEnd::Result},
      {"an error result with its message",
       {R"({"type":"result","is_error":true,"result":"  mock failure \n"})"},
       false,
       std::nullopt,
       R"({"type":"turn_finished","seq":3,"result":{"type":"error","error":{"type":"provider","message":"mock failure"}}})",
       turn::DriverEnd::Result},
      {"a read failure has its own text",
       {kSystem},
       false,
       process::ProcessError{process::ProcessError::Kind::Read, "stream did not contain valid UTF-8"},
       R"({"type":"turn_finished","seq":4,"result":{"type":"error","error":{"type":"provider","message":"failed to read process stdout: stream did not contain valid UTF-8"}}})",
       turn::DriverEnd::ReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drive(c.lines, nullptr, c.cancelled, c.failure);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front(), kStreamingState);
    EXPECT_EQ(run.events.back(), c.last);
    // However it ends, the turn leaves the conversation idle first.
    ASSERT_GE(run.raw.size(), 2u);
    // The event just before the last one. The size check above must stay in front, or this index
    // would wrap around on a shorter list.
    const auto* state = std::get_if<events::TurnEvent::StateChanged>(&run.raw[run.raw.size() - 2].value);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, events::SessionState::Idle);
    EXPECT_EQ(run.end, c.end);
    // Counted over the whole run because the check of the last event would not notice a second
    // finish further up.
    std::size_t finished = 0;
    for (const auto& e : run.raw) finished += e.tag() == "turn_finished";
    EXPECT_EQ(finished, 1u);
  }
}

TEST(TurnDriver, LinesAfterTheResultAreNotRead) {
  const auto run = drive({kResultOk, kSystem});
  // Streaming, the session id, idle and finished make four. Had the system line been read, a
  // second session event would have made it five.
  EXPECT_EQ(run.events.size(), 4u);
  EXPECT_EQ(run.events.back(), R"({"type":"turn_finished","seq":4,"result":{"type":"ok"}})");
}

TEST(TurnDriver, FailedResultWithoutMessageExplainsWhatWasSeen) {
  // The result is a single space, which counts as no message and so calls for the long
  // explanation. Of the three errors only " quota " is listed, trimmed: the number 7 is no text
  // and the last one is empty.
  const auto run = drive(
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":" ","errors":[" quota ",7,""],"zeta":true,"usage":{"b":1,"a":2},"total_cost_usd":0.00000015})"});
  const auto& finished = std::get<events::TurnEvent::TurnFinished>(run.raw.back().value);
  ASSERT_EQ(finished.result.kind, events::TurnResult::Kind::Error);
  // The same values appear in two forms. The summary writes the cost as 0.00000015 on one line,
  // the raw event at the end as 1.5e-7. The raw part keeps the blank result and all three errors
  // as they came, shows the missing session id as null, and puts subtype and the unknown zeta
  // last.
  const std::string expected =
      "Claude Code reported an error, but did not include a human-readable error message.\n"
      "\n"
      "What Garrul saw:\n"
      "- provider_session_id: <missing>\n"
      "- is_error: true\n"
      "- result: <missing or empty>\n"
      "- errors:\n"
      "- quota\n"
      "- subtype: error_during_execution\n"
      "- streamed_content_seen: false\n"
      "- usage: {\"a\":2,\"b\":1}\n"
      "- total_cost_usd: 0.00000015\n"
      "\n"
      "Likely causes:\n"
      "- The Claude CLI rejected the selected model, effort, permission mode, or tool configuration after startup.\n"
      "- Claude hit an auth, quota, workspace, or policy failure that the CLI did not serialize into the result "
      "field.\n"
      "- With EphemeralManager, this error came from the caller-visible user-message turn.\n"
      "\n"
      "Try next:\n"
      "- Run `claude doctor` and confirm the CLI is authenticated.\n"
      "- Try the same prompt with `permission_config={\"permission_mode\":\"bypassPermissions\"}` or omit "
      "permission_config.\n"
      "- Try a non-ephemeral session with `ConversationManager.claude(...).create(cwd=\".\")` to compare behavior.\n"
      "- If multiple Claude binaries are installed, pass `ClaudeExecutable.path(\"/full/path/to/claude\")`.\n"
      "\n"
      "Raw Claude result event:\n"
      "{\n"
      "  \"session_id\": null,\n"
      "  \"is_error\": true,\n"
      "  \"result\": \" \",\n"
      "  \"usage\": {\n"
      "    \"a\": 2,\n"
      "    \"b\": 1\n"
      "  },\n"
      "  \"total_cost_usd\": 1.5e-7,\n"
      "  \"errors\": [\n"
      "    \" quota \",\n"
      "    7,\n"
      "    \"\"\n"
      "  ],\n"
      "  \"subtype\": \"error_during_execution\",\n"
      "  \"zeta\": true\n"
      "}";
  EXPECT_EQ(finished.result.error.message(), expected);

  // With nearly every field absent the explanation must still name each one as missing. The whole
  // number 3 is shown without a decimal part.
  const auto bare = drive({R"({"type":"result","is_error":true,"total_cost_usd":3})"});
  const auto& msg = std::get<events::TurnEvent::TurnFinished>(bare.raw.back().value).result.error.message();
  for (const char* line : {"- provider_session_id: <missing>\n", "- errors:\n<missing>\n", "- subtype: <missing>\n",
                           "- usage: <missing>\n", "- total_cost_usd: 3\n"}) {
    EXPECT_NE(msg.find(line), std::string::npos) << line;
  }

  // The configuration the advice suggests is one the configuration reader takes as it means.
  const std::string lead = "permission_config=";
  const auto from = msg.find(lead);
  ASSERT_NE(from, std::string::npos);
  // Takes the text between the equals sign and the next backtick. With the lead at position 10 and
  // its 18 characters, and a backtick at 70, that is 70 - 10 - 18 = 42 characters from position
  // 28.
  const auto text = msg.substr(from + lead.size(), msg.find('`', from) - from - lead.size());
  // Reading the advice back keeps the message and the configuration format in step: if one changes
  // alone, this fails.
  const auto advised = permission::PermissionConfig::from_json(text);
  ASSERT_TRUE(advised) << text;
  EXPECT_EQ(advised->permission_mode, permission::PermissionMode::BypassPermissions) << text;
}

TEST(TurnDriver, ControlRequestsAreRegisteredBeforeTheyAreAnnounced) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // The first two requests are well formed, and the second uses the other spelling, toolUseID. In
  // r3 the first spelling is present but is a number: the id then counts as missing, and the other
  // spelling is not used instead. Its empty input holds no questions, so it is refused. r4 has a
  // subtype that is not handled and r5 has none.
  const auto run = drive(
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"tu1","permission_suggestions":[{"x":1}]}})",
       R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","toolUseID":"tu2","input":{"questions":[{"question":"Q?","header":"H","multiSelect":true,"options":[{"label":"L","description":"D"}]}]}}})",
       R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":5,"toolUseID":"ignored","input":{}}})",
       R"({"type":"control_request","request_id":"r4","request":{"subtype":"interrupt"}})",
       R"({"type":"control_request","request_id":"r5","request":{"tool_name":"Bash"}})", kResultOk},
      delegate);
  // Only r1 and r2 give events, each followed by the state that says what the turn waits for. The
  // refused requests leave no trace here and show only in the delegate's calls.
  EXPECT_EQ(
      run.events,
      (std::vector<std::string>{
          kStreamingState,
          R"({"type":"permission_requested","seq":2,"request":{"id":"<1>","tool_name":"Bash","input":{"command":"ls"},"suggestions":[{"x":1}],"raw_context":{"input":{"command":"ls"},"permission_suggestions":[{"x":1}],"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu1"}}})",
          R"({"type":"state_changed","seq":3,"state":"awaiting_tool"})",
          R"({"type":"question_asked","seq":4,"id":"<2>","questions":[{"prompt":"Q?","header":"H","options":[{"label":"L","description":"D","preview":null}],"multi_select":true}]})",
          R"({"type":"state_changed","seq":5,"state":"awaiting_user_question"})",
          R"({"type":"provider_session_updated","seq":6,"provider_session_id":"s-1"})",
          R"({"type":"state_changed","seq":7,"state":"idle"})",
          R"({"type":"turn_finished","seq":8,"result":{"type":"ok"}})",
      }));
  // Positions 1 and 3 are those of the two requests in the list above. The real ids are needed
  // because the delegate must have been given the same ones that were announced.
  const auto& perm = std::get<events::TurnEvent::PermissionRequested>(run.raw[1].value);
  const auto& question = std::get<events::TurnEvent::QuestionAsked>(run.raw[3].value);
  // The order is that of the requests. The "-" for r3 shows that its numeric id was dropped, and
  // the two refusal texts tell unreadable questions from unsupported requests.
  EXPECT_EQ(
      delegate->calls(),
      (std::vector<std::string>{
          "permission " + perm.request.id.to_string() + R"( r1 tu1 {"command":"ls"})",
          "question " + question.id.to_string() +
              R"( r2 tu2 {"questions":[{"header":"H","multiSelect":true,"options":[{"description":"D","label":"L"}],"question":"Q?"}]})",
          R"(respond r3 - {"type":"deny","message":"Could not parse AskUserQuestion input"})",
          R"(respond r4 - {"type":"deny","message":"Unsupported control subtype"})",
          R"(respond r5 - {"type":"deny","message":"Unsupported control subtype"})",
      }));

  // Without a delegate requests are still announced; nothing is registered or refused.
  const auto bare =
      drive({R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
             kResultOk});
  // The request has neither input nor suggestions, so the event shows an empty object for the one
  // and null for the other, while raw_context keeps only what was really sent.
  EXPECT_EQ(
      bare.events[1],
      R"({"type":"permission_requested","seq":2,"request":{"id":"<1>","tool_name":"Bash","input":{},"suggestions":null,"raw_context":{"subtype":"can_use_tool","tool_name":"Bash"}}})");
}
