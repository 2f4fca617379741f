/*
 * Drives a Claude provider against a mock agent program and checks, event by event, what each turn
 * reports and what becomes of the agent process behind it. The request text picks the mock's
 * behaviour: "hello" gives a streamed greeting, words such as @slow or @crash give the special
 * cases. A request goes through start, which hands it to the provider with a recording sink;
 * finish then waits for the turn's end and returns normalized events to compare with strings built
 * by the small JSON helpers. Turns within a test share a session, so a later turn meets the child
 * an earlier one left. A child is removed after the turn's last event, so several tests wait for
 * the removal before they go on.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_test_support.hpp"
#include "garrul/core/manager/conversation_manager.hpp"
#include "garrul/core/provider/claude.hpp"
#include "garrul/core/rt/timer.hpp"
#include "garrul/core/session/session.hpp"
#include "support/eventually.hpp"
#include "turn_test_support.hpp"

using namespace std::chrono_literals;
namespace rt = garrul::core::rt;
namespace claude = garrul::core::provider::claude;
namespace permission = garrul::core::permission;
namespace model = garrul::core::model;
namespace events = garrul::core::events;
namespace input = garrul::core::input;
namespace json = garrul::core::json;
using agent_test::AgentTest;
using agent_test::LogCapture;
using agent_test::normalized;
using agent_test::RecordingSink;
using garrul::core::error::SessionError;
using garrul::core::process::ProcessConfig;
using garrul::core::turn::TurnHandle;
using garrul::core::turn::TurnRequest;
using Events = std::vector<std::string>;

namespace {

ProcessConfig mock_config() {
  ProcessConfig c;
  c.program = agent_test::mock_path();
  return c;
}

// The model and effort chosen here also appear in the spawn log line that
// TwoTurnsReuseOnePersistentChild compares, so a change here must be made there too. Without a
// mode argument the permission mode stays unset.
TurnRequest request(events::SessionId session, std::string text,
                    std::optional<permission::PermissionMode> mode = std::nullopt) {
  TurnRequest r{input::SessionInput::text(std::move(text)),
                session,
                model::Model::Claude(model::ClaudeModel::Sonnet),
                model::ReasoningEffort::Claude(model::ClaudeEffort::High),
                std::nullopt,
                {}};
  r.permission_config.permission_mode = mode;
  return r;
}

// The sink is shared with the provider, which goes on writing to it while the test reads; the
// handle is what a test cancels the turn with.
struct Turn {
  std::shared_ptr<RecordingSink> sink;
  TurnHandle handle;
  // A turn that does not end in time is a non-fatal failure: the events recorded so far are still
  // returned, so the caller's comparison shows how far the turn got.
  Events finish() {
    EXPECT_TRUE(sink->wait_finished()) << "no turn_finished";
    return normalized(sink->events());
  }
};

// Returns as soon as the provider has given out a handle, not when the turn ends. That lets a test
// cancel, answer or queue another turn while this one is running or still waiting.
Turn start(claude::ClaudeProvider& p, TurnRequest r, std::shared_ptr<RecordingSink> sink = nullptr) {
  if (!sink) sink = std::make_shared<RecordingSink>();
  auto handle = rt::block_on(p.start_turn(std::move(r), sink));
  return Turn{sink, handle};
}

// Null when the provider holds no child for the session. The result shares ownership, so a child
// kept by a test can be compared by pointer later without its address being reused.
std::shared_ptr<claude::ClaudeChild> child_of(claude::ClaudeProvider& p, events::SessionId s) {
  return rt::block_on(p.child_of(s));
}

// The turn task removes a child after the turn's last event: wait for it.
bool wait_child_removed(claude::ClaudeProvider& p, events::SessionId s) {
  return garrul_test::eventually([&] { return !child_of(p, s); });
}

// Expected events are compared as exact text, so the key order in these helpers matters. The seq
// numbers start at 1 in each turn, also when the child is reused.
const std::string kStreaming = R"({"type":"state_changed","seq":1,"state":"streaming"})";
std::string psu(int seq) {
  return R"({"type":"provider_session_updated","seq":)" + std::to_string(seq) +
         R"(,"provider_session_id":"mock-session"})";
}
// Normalized ids are numbered across kinds in the order they turn up: in a turn with a permission
// request, the request is <1> and the message after it <2>.
std::string appended(int seq, int id) {
  return R"({"type":"message_appended","seq":)" + std::to_string(seq) + R"(,"id":"<)" + std::to_string(id) +
         R"(>","role":"assistant","kind":"assistant_text"})";
}
// Going through dump() quotes and escapes the text, so an expected text may itself contain quotes,
// as the answers in QuestionAnswered do.
std::string text(int seq, int id, const std::string& t) {
  return R"({"type":"message_updated","seq":)" + std::to_string(seq) + R"(,"id":"<)" + std::to_string(id) +
         R"(>","delta":{"type":"text","text":)" + nlohmann::json(t).dump() + "}}";
}
std::string idle(int seq) { return R"({"type":"state_changed","seq":)" + std::to_string(seq) + R"(,"state":"idle"})"; }
std::string ok(int seq) {
  return R"({"type":"turn_finished","seq":)" + std::to_string(seq) + R"(,"result":{"type":"ok"}})";
}
std::string interrupted(int seq) {
  return R"({"type":"turn_finished","seq":)" + std::to_string(seq) + R"(,"result":{"type":"user_interrupted"}})";
}
std::string failed(int seq, const std::string& message) {
  return R"({"type":"turn_finished","seq":)" + std::to_string(seq) +
         R"(,"result":{"type":"error","error":{"type":"provider","message":)" + nlohmann::json(message).dump() + "}}}";
}

// The full course of a "hello" turn: three deltas that join to "Hello there", the provider session
// id at the start and again near the end, then idle before the finish. Other tests compare a later
// turn with it to show that the session works again after an interrupt, crash or reset.
const Events kPlain = {kStreaming, psu(2),  appended(3, 1), text(4, 1, "Hel"), text(5, 1, "lo "), text(6, 1, "there"),
                       psu(7),     idle(8), ok(9)};

template <class T>
T event_at(const Turn& t, std::size_t i) {
  // The index counts from 0 while seq counts from 1, so index 2 is the event with seq 3. A missing
  // event or one of another type throws, which fails the test.
  return std::get<T>(t.sink->events().at(i).value);
}

}  // namespace

class ClaudeProviderTest : public AgentTest {
 protected:
  claude::ClaudeProvider provider{mock_config()};
  events::SessionId session = events::SessionId::create();

  void TearDown() override {
    // Ends the session's child so that it does not outlive the test. A session without a child may
    // be reset as well, so tests that already removed theirs need no special case. Providers that
    // a test builds itself are not covered.
    rt::block_on(provider.reset_session(session));
    AgentTest::TearDown();
  }
};

TEST_F(ClaudeProviderTest, PlainTurnWithStreamedText) {
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
}

TEST_F(ClaudeProviderTest, TwoTurnsReuseOnePersistentChild) {
  // Must exist before the first turn, or the spawn line counted below would be missed.
  LogCapture logs;
  EXPECT_EQ(start(provider, request(session, "@echo first")).finish(),
            (Events{kStreaming, psu(2), appended(3, 1), text(4, 1, "first"), psu(5), idle(6), ok(7)}));
  // Holding on to the child keeps the object alive, so the equal pointer after the second turn can
  // only mean the same child.
  auto first_child = child_of(provider, session);
  ASSERT_TRUE(first_child);
  EXPECT_EQ(start(provider, request(session, "@echo second")).finish(),
            (Events{kStreaming, psu(2), appended(3, 1), text(4, 1, "second"), psu(5), idle(6), ok(7)}));
  EXPECT_EQ(child_of(provider, session), first_child);
  const auto reuse = logs.find("claude", "reuse persistent child session=" + session.debug_string() + " pid=Some(" +
                                             std::to_string(*first_child->pid) + ")");
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->level, garrul::core::log::Level::Debug);
  // The count covers both turns: one spawn line means that the second turn started no process.
  EXPECT_EQ(logs.count("claude", "spawn persistent child"), 1u);
  EXPECT_TRUE(logs.find("claude", "spawn persistent child session=" + session.debug_string() +
                                      " provider_session_id=None model=Claude(Sonnet) effort=Claude(High)"));
}

TEST_F(ClaudeProviderTest, PermissionAnsweredAllowAndDeny) {
  struct Case {
    permission::PermissionDecision decision;
    std::string reply;
    std::string response;
  };
  json::Object pwd;
  pwd.emplace_back("command", json::Value("pwd"));
  // Allowing without a value lets the tool run on the input it asked with, "ls -la"; allowing with
  // a value replaces that input, so the mock reports "pwd". A denial carries its message to the
  // agent.
  const std::vector<Case> cases = {
      {permission::PermissionDecision::allow(), "allowed: ls -la",
       R"({"behavior":"allow","updatedInput":{"command":"ls -la","description":"List files"},"toolUseID":"toolu_perm"})"},
      {permission::PermissionDecision::allow(json::Value(pwd)), "allowed: pwd",
       R"({"behavior":"allow","updatedInput":{"command":"pwd"},"toolUseID":"toolu_perm"})"},
      {permission::PermissionDecision::deny("not now"), "denied: not now",
       R"({"behavior":"deny","message":"not now","toolUseID":"toolu_perm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto t = start(provider, request(session, "@permission", permission::PermissionMode::Default));
    // The turn now stands still until the request is answered, so the answer below cannot come too
    // late.
    ASSERT_TRUE(t.sink->wait_for("permission_requested"));
    // Index 2 follows the streaming state and the provider session id. The id must come from the
    // raw event, because normalized events carry a placeholder instead.
    const auto id = event_at<events::TurnEvent::PermissionRequested>(t, 2).request.id;
    EXPECT_TRUE(rt::block_on(provider.answer_permission(session, id, c.decision)).has_value());
    // The request is answered once.
    auto again = rt::block_on(provider.answer_permission(session, id, c.decision));
    ASSERT_FALSE(again.has_value());
    // The first answer used the request up, so the same id now gets the same error as a session
    // with no turn waiting.
    EXPECT_EQ(again.error(), SessionError::not_running());
    EXPECT_EQ(
        t.finish(),
        (Events{
            kStreaming, psu(2),
            R"({"type":"permission_requested","seq":3,"request":{"id":"<1>","tool_name":"Bash","input":{"command":"ls -la","description":"List files"},"suggestions":[{"behavior":"allow","type":"addRules"}],"raw_context":{"input":{"command":"ls -la","description":"List files"},"permission_suggestions":[{"behavior":"allow","type":"addRules"}],"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"toolu_perm"}}})",
            R"({"type":"state_changed","seq":4,"state":"awaiting_tool"})", appended(5, 2), text(6, 2, c.reply), psu(7),
            idle(8), ok(9)}));
  }
  // Three requests were answered on one session and each was asked twice for an answer; none may
  // stay behind in the table of pending ones.
  EXPECT_EQ(rt::block_on(provider.control()->pending_count()), 0u);
}

TEST_F(ClaudeProviderTest, QuestionAnswered) {
  // DontAsk does not silence questions: the agent's question still reaches the user and holds the
  // turn until it is answered.
  auto t = start(provider, request(session, "@question", permission::PermissionMode::DontAsk));
  ASSERT_TRUE(t.sink->wait_for("question_asked"));
  const auto id = event_at<events::TurnEvent::QuestionAsked>(t, 2).id;
  // Answers are keyed by the question's prompt, not by its header "Colour" or by a position.
  EXPECT_TRUE(rt::block_on(provider.answer_question(session, id, {{"Which colour?", "Blue"}})).has_value());
  EXPECT_EQ(
      t.finish(),
      (Events{
          kStreaming, psu(2),
          R"({"type":"question_asked","seq":3,"id":"<1>","questions":[{"prompt":"Which colour?","header":"Colour","options":[{"label":"Red","description":"warm","preview":null},{"label":"Blue","description":"cool","preview":null}],"multi_select":false}]})",
          R"({"type":"state_changed","seq":4,"state":"awaiting_user_question"})", appended(5, 2),
          text(6, 2, R"(answers: {"Which colour?":"Blue"})"), psu(7), idle(8), ok(9)}));
  // After the turn, nothing is pending any more.
  auto late = rt::block_on(provider.answer_question(session, id, {{"Which colour?", "Red"}}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), SessionError::not_running());
}

TEST_F(ClaudeProviderTest, UnsupportedControlRequestsAreRefused) {
  // The refusal goes back to the agent as a denial, and the mock echoes it as text. The turn
  // itself is not failed by it and ends normally.
  const auto events =
      start(provider, request(session, "@unsupported_control", permission::PermissionMode::Plan)).finish();
  EXPECT_EQ(events,
            (Events{kStreaming, psu(2), appended(3, 1),
                    text(4, 1, R"(control answer: {"behavior":"deny","message":"Unsupported control subtype"})"),
                    psu(5), idle(6), ok(7)}));
}

TEST_F(ClaudeProviderTest, InterruptMidTurn) {
  LogCapture logs;
  auto r = request(session, "@slow");
  auto t = start(provider, r);
  ASSERT_TRUE(t.sink->wait_for("message_updated"));
  // Read before the cancellation, since the child leaves the provider once the interrupted turn
  // has ended.
  const auto first_pid = child_of(provider, session)->pid;
  t.handle.cancel();
  const auto events = t.finish();
  // Three opening events, at least one tick and three closing events. How many ticks arrive before
  // the interrupt takes hold depends on timing, so the middle is checked by a loop instead of a
  // fixed list.
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 3), (Events{kStreaming, psu(2), appended(3, 1)}));
  const int n = static_cast<int>(events.size());
  // The event at index i has seq i + 1. With n = 8 the loop covers indexes 3 and 4, seq 4 and 5,
  // and the closing events are 6, 7 and 8.
  for (int i = 3; i < n - 3; ++i) EXPECT_EQ(events[i], text(i + 1, 1, "tick ")) << i;
  EXPECT_EQ(Events(events.end() - 3, events.end()), (Events{psu(n - 2), idle(n - 1), interrupted(n)}));
  EXPECT_TRUE(logs.find("process", "interrupt pid=" + std::to_string(*first_pid)));
  EXPECT_TRUE(logs.find("claude", "turn cancelled session=" + session.debug_string()));
  // Afterwards the child is removed and terminated; the next turn resumes the agent's session on a new child.
  ASSERT_TRUE(wait_child_removed(provider, session));
  // The turn logs the removal after its last event; the capture waits for it.
  EXPECT_TRUE(logs.wait_for("claude", "remove persistent child session=" + session.debug_string()));
  auto next = request(session, "@echo again");
  // The new child has no memory of the old one, so the id to resume is passed along; the mock
  // reports it back in the turn's second event.
  next.provider_session_id = "resumed-1";
  const auto again = start(provider, next).finish();
  EXPECT_EQ(again[1], R"({"type":"provider_session_updated","seq":2,"provider_session_id":"resumed-1"})");
  EXPECT_NE(child_of(provider, session)->pid, first_pid);
}

TEST_F(ClaudeProviderTest, ATurnWaitingBehindAnInterruptedOneRunsOnAFreshChild) {
  auto first = start(provider, request(session, "@slow"));
  ASSERT_TRUE(first.sink->wait_for("message_updated"));
  const auto first_pid = child_of(provider, session)->pid;
  // Queued on the same child's turn lock; the cancelled turn takes its child out of service.
  auto second = start(provider, request(session, "hello"));
  first.handle.cancel();
  EXPECT_NE(first.finish().back().find("user_interrupted"), std::string::npos);
  // Equal to a plain turn from seq 1 on: neither the wait nor the change of child leaves a trace
  // in the second turn's events.
  EXPECT_EQ(second.finish(), kPlain);
  EXPECT_NE(child_of(provider, session)->pid, first_pid);
}

TEST_F(ClaudeProviderTest, ATurnWaitingWhileTheSessionIsResetRunsOnAFreshChild) {
  auto first = start(provider, request(session, "@slow"));
  ASSERT_TRUE(first.sink->wait_for("message_updated"));
  auto second = start(provider, request(session, "hello"));
  // The reset ends the child under the first turn, which nobody cancelled. That turn therefore
  // ends with the error for lost output, not as interrupted by the user.
  rt::block_on(provider.reset_session(session));
  EXPECT_NE(first.finish().back().find("claude output ended without a result"), std::string::npos);
  EXPECT_EQ(second.finish(), kPlain);
}

TEST_F(ClaudeProviderTest, CrashMidTurnEndsWithAnErrorAndAFreshChildNext) {
  auto crashed = start(provider, request(session, "@crash")).finish();
  // Text that arrived before the crash is kept. The second session update of a normal turn is
  // absent, and the state still returns to idle before the failure is reported.
  EXPECT_EQ(crashed, (Events{kStreaming, psu(2), appended(3, 1), text(4, 1, "partial"), idle(5),
                             failed(6, "claude output ended without a result")}));
  ASSERT_TRUE(wait_child_removed(provider, session));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
}

TEST_F(ClaudeProviderTest, AnAgentThatIgnoresTheInterruptIsTerminated) {
  LogCapture logs;
  // The mock does not react to the interrupt in this script, so the turn lasts as long as the
  // grace period; a short one also gives the log message a known value.
  provider.set_interrupt_grace(300ms);
  auto t = start(provider, request(session, "@hang"));
  ASSERT_TRUE(t.sink->wait_for("message_updated"));
  const auto pid = *child_of(provider, session)->pid;
  // Taken just before the cancellation, so the difference below covers the whole grace period.
  const auto cancelled_at = std::chrono::steady_clock::now();
  t.handle.cancel();
  // Unlike a turn whose agent obeys the interrupt, there is no session update before idle. The
  // result is still an interruption by the user, although the process had to be killed.
  EXPECT_EQ(t.finish(),
            (Events{kStreaming, psu(2), appended(3, 1), text(4, 1, "thinking forever"), idle(5), interrupted(6)}));
  const auto ignored = logs.find("claude", "interrupt ignored session=" + session.debug_string());
  ASSERT_TRUE(ignored);
  // Ended after the grace set here, not the default one, which no fast machine shortens.
  EXPECT_LT(ignored->at - cancelled_at, claude::ClaudeProvider::kDefaultInterruptGrace);
  EXPECT_NE(ignored->message.find(" after 300ms, terminating"), std::string::npos) << ignored->message;
  EXPECT_TRUE(logs.find("process", "terminate pid=Some(" + std::to_string(pid) + ") start_kill"));
  ASSERT_TRUE(wait_child_removed(provider, session));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
}

namespace {
// Written inside a signal handler, hence volatile sig_atomic_t, a type the language allows a
// handler to write.
volatile sig_atomic_t g_host_interrupts = 0;
volatile sig_atomic_t g_host_handles_interrupts = 0;
// The host's own SIGINT handler, as Python's: it notes Ctrl-C and the host lives on. Outside the
// test the signal takes its default course again.
void host_interrupt_handler(int sig) {
  // With the flag clear, the signal must still end the process: the default action is restored
  // first, so that raising it again does not come back here.
  if (g_host_handles_interrupts) {
    g_host_interrupts = g_host_interrupts + 1;
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

// Ctrl-C reaches the library's handler, which ends the agents, before the host's own handler can
// cancel anything: the turn was interrupted, not failed by its agent.
TEST_F(ClaudeProviderTest, CtrlCThatTheHostHandlesInterruptsTheTurn) {
  // A null new action makes sigaction report the present handler without changing it.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  // The library puts its handler in front of the host's at its first agent.
  if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) {
    // If an earlier test in this process has already started an agent, the library's handler may
    // be in place, and installing the host's now would replace it instead of standing behind it.
    GTEST_SKIP() << "SIGINT has a handler already: run this test in a process of its own";
  }
  ::signal(SIGINT, host_interrupt_handler);
  // Set before the first agent starts and cleared once the turn has ended, so a Ctrl-C outside
  // that span still ends the test program.
  g_host_handles_interrupts = 1;
  auto t = start(provider, request(session, "@many_blocks"));
  ASSERT_TRUE(t.sink->wait_for("message_updated"));
  ::raise(SIGINT);
  const auto events = t.finish();
  g_host_handles_interrupts = 0;
  // Exactly one: the library's handler passes the signal on to the host's, and does so once.
  EXPECT_EQ(g_host_interrupts, 1);
  const int n = static_cast<int>(events.size());
  ASSERT_GE(n, 3);
  // How many blocks arrived before the signal varies, so only the two closing events are compared.
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{idle(n - 1), interrupted(n)}));
  // The host lives on, and so does the conversation: the next turn runs on a fresh child.
  ASSERT_TRUE(wait_child_removed(provider, session));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
}

namespace {
// A sink that takes its time, so that the agent's lines pile up in the channel.
class SlowSink final : public garrul::core::turn::TurnSink {
 public:
  // The test waits on and reads this sink; the delay sits in front of it, so the recorded events
  // are those that got through.
  std::shared_ptr<RecordingSink> inner = std::make_shared<RecordingSink>();
  rt::Task<void> emit(events::TurnEvent e) override {
    co_await rt::sleep_for(1ms);
    co_await inner->emit(std::move(e));
  }
};
}  // namespace

TEST_F(ClaudeProviderTest, TwoHundredFiftyLinesThroughTheBoundedChannel) {
  auto slow = std::make_shared<SlowSink>();
  // Called directly because the start helper takes a recording sink, not one of this type.
  auto handle = rt::block_on(provider.start_turn(request(session, "@many_lines"), slow));
  ASSERT_TRUE(slow->inner->wait_finished());
  const auto events = normalized(slow->inner->events());
  // Streaming state, session id and message start, then one delta for each of the 250 lines, then
  // session id, idle and finish: 256 events, none lost or merged.
  ASSERT_EQ(events.size(), 3u + 250u + 3u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 3), (Events{kStreaming, psu(2), appended(3, 1)}));
  // Line i is at index 3 + i with seq 4 + i: the first is "0," with seq 4, the last "249," with
  // seq 253, so the closing events start at 254.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(events[3 + i], text(4 + i, 1, std::to_string(i) + ","));
  EXPECT_EQ(Events(events.end() - 3, events.end()), (Events{psu(254), idle(255), ok(256)}));
}

TEST_F(ClaudeProviderTest, MalformedAndOversizedLines) {
  // Four lines the provider cannot use: no JSON at all, an assistant line without its content, an
  // unknown type and an array. Each is passed on raw with its own seq, and the turn carries on to
  // its text.
  EXPECT_EQ(start(provider, request(session, "@invalid_json")).finish(),
            (Events{kStreaming, psu(2), R"({"type":"unknown_stream_event","seq":3,"raw":"this is not json"})",
                    R"({"type":"unknown_stream_event","seq":4,"raw":"{\"type\":\"assistant\"}"})",
                    R"({"type":"unknown_stream_event","seq":5,"raw":"{\"type\":\"mystery\",\"value\":1}"})",
                    R"({"type":"unknown_stream_event","seq":6,"raw":"[1,2,3]"})", psu(7), appended(8, 1),
                    text(9, 1, "still fine"), psu(10), idle(11), ok(12)}));

  auto big = start(provider, request(session, "@huge_line"));
  const auto events = big.finish();
  // The huge line comes through as one delta between the usual three opening and three closing
  // events, not cut into pieces.
  ASSERT_EQ(events.size(), 7u);
  const auto delta = event_at<events::TurnEvent::MessageUpdated>(big, 3).delta;
  const auto body = std::get<events::MessageDelta::Text>(delta.value).text;
  // 3 << 20 is 3145728 bytes. The markers checked below, 'a' at the start and 'b' at offset 1000,
  // would be out of place if bytes were lost or shifted near the start.
  ASSERT_EQ(body.size(), 3u << 20);
  EXPECT_EQ(body.substr(0, 3), "axx");
  EXPECT_EQ(body[1000], 'b');
  EXPECT_EQ(events.back(), ok(7));

  // A line that is not UTF-8 fails the read; that child is not used again.
  EXPECT_EQ(start(provider, request(session, "@invalid_utf8")).finish(),
            (Events{kStreaming, psu(2), idle(3),
                    failed(4, "failed to read process stdout: stream did not contain valid UTF-8")}));
  ASSERT_TRUE(wait_child_removed(provider, session));
}

TEST_F(ClaudeProviderTest, ResetTerminatesTheChildAndTheNextTurnStartsAnother) {
  LogCapture logs;
  // Resetting a session that has no child is allowed and leaves just a debug line.
  rt::block_on(provider.reset_session(session));
  const auto none =
      logs.find("claude", "reset persistent child session=" + session.debug_string() + " no active child");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->level, garrul::core::log::Level::Debug);

  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
  const auto old_pid = *child_of(provider, session)->pid;
  rt::block_on(provider.reset_session(session));
  EXPECT_TRUE(logs.find("claude", "reset persistent child session=" + session.debug_string() + " pid=Some(" +
                                      std::to_string(old_pid) + ")"));
  EXPECT_FALSE(child_of(provider, session));
  // A killed process keeps its /proc entry until its parent reaps it, so a missing entry shows
  // that the reset returned after reaping, not merely after sending the signal.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(old_pid)));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
  EXPECT_NE(*child_of(provider, session)->pid, old_pid);
}

TEST_F(ClaudeProviderTest, ASpawnFailureIsTheTurnsOnlyEvent) {
  LogCapture logs;
  ProcessConfig missing;
  missing.program = "/nonexistent/mock-claude";
  // This provider has no child to end afterwards, so the fixture's teardown need not know of it.
  claude::ClaudeProvider broken(missing);
  // The failure has seq 1: neither streaming nor idle is reported for a turn that never had a
  // process.
  EXPECT_EQ(start(broken, request(session, "hello")).finish(),
            (Events{failed(1, "failed to spawn process: No such file or directory (os error 2)")}));
  EXPECT_FALSE(child_of(broken, session));
  EXPECT_TRUE(logs.find("claude", "spawn failed: failed to spawn process: No such file or directory (os error 2)"));
}

TEST_F(ClaudeProviderTest, AChildThatExitedFailsTheNextWriteAndIsReplaced) {
  // The agent exits after a complete turn. The provider does not drop it then, which is why its
  // pid can still be read below and the next turn still tries to use it.
  EXPECT_EQ(start(provider, request(session, "@exit_after_turn")).finish(), kPlain);
  const auto pid = *child_of(provider, session)->pid;
  // Wait until it has really gone (a zombie until someone reaps it).
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    // An empty line means that the entry is gone; ") Z" is the zombie state after the process name
    // in brackets. Either way the pipe's reading end is closed, which the next write depends on.
    if (all.empty() || all.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  // The write fails before the turn reports any state, so the error is its single event. This turn
  // is lost; the one after it gets a new child.
  EXPECT_EQ(start(provider, request(session, "hello")).finish(),
            (Events{failed(1, "failed to write process stdin: Broken pipe (os error 32)")}));
  ASSERT_TRUE(wait_child_removed(provider, session));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
}

TEST_F(ClaudeProviderTest, CancellingAWaitingTurnLeavesTheRunningOneAlone) {
  auto running = start(provider, request(session, "@slow"));
  ASSERT_TRUE(running.sink->wait_for("message_updated"));
  auto waiting = start(provider, request(session, "hello"));
  // Time for the second turn to emit something if it did not wait for the first.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(waiting.sink->events().empty());
  waiting.handle.cancel();
  // Cancelled before it got the child, the turn ends with seq 1 and without streaming or idle. It
  // must not send an interrupt either, since that would hit the turn that is running.
  EXPECT_EQ(waiting.finish(), (Events{interrupted(1)}));
  EXPECT_TRUE(child_of(provider, session));
  // Expected to time out: the running turn has to go on undisturbed.
  EXPECT_FALSE(running.sink->wait_finished(100ms));
  running.handle.cancel();
  EXPECT_EQ(running.finish().back().find(R"("result":{"type":"user_interrupted"})") != std::string::npos, true);
}

TEST_F(ClaudeProviderTest, TheChildGetsTheTurnsCommandLineAndFrames) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/garrul-record-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ProcessConfig config = mock_config();
  // Tells the mock to write down its command line, environment and the lines it receives.
  config.env["MOCK_CLAUDE_RECORD"] = dir + "/record";
  claude::ClaudeProvider recorded(config);
  auto r = request(session, "@permission", permission::PermissionMode::DontAsk);
  r.model = model::Model::Claude(model::ClaudeModel::Opus47LongContext);
  r.effort = model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh);
  auto t = start(recorded, r);
  ASSERT_TRUE(t.sink->wait_for("permission_requested"));
  const auto id = event_at<events::TurnEvent::PermissionRequested>(t, 2).request.id;
  ASSERT_TRUE(
      rt::block_on(recorded.answer_permission(session, id, permission::PermissionDecision::deny("no"))).has_value());
  t.finish();
  // Ends the agent before its record is read. The fixture's teardown resets its own provider, not
  // this one.
  rt::block_on(recorded.reset_session(session));

  std::ifstream f(dir + "/record");
  std::string header, frame, response;
  // The record starts with a JSON header about the process, followed by the input lines as
  // received: first the user's message, then the answer to the permission request.
  std::getline(f, header);
  std::getline(f, frame);
  std::getline(f, response);
  const auto rec = nlohmann::json::parse(header);
  // The whole list is compared, so an added, missing or moved argument fails the test. The enum
  // values show up as the program's own spellings, for example XHigh as "xhigh" and DontAsk as
  // "dontAsk".
  EXPECT_EQ(rec["argv"], nlohmann::json({"--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages", "--permission-prompt-tool", "stdio", "--model",
                                         "claude-opus-4-7[1m]", "--effort", "xhigh", "--permission-mode", "dontAsk"}));
  EXPECT_EQ(rec["env"]["CLAUDE_CODE_QUESTION_PREVIEW_FORMAT"], "markdown");
  EXPECT_EQ(rec["cwd"], std::filesystem::current_path().string());
  // Compared as text and not as parsed JSON, so the order of the keys counts here too.
  EXPECT_EQ(frame, R"({"message":{"content":"@permission","role":"user"},"type":"user"})");
  EXPECT_EQ(
      response,
      R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{"behavior":"deny","message":"no","toolUseID":"toolu_perm"}}})");
  std::filesystem::remove_all(dir);
}

TEST_F(ClaudeProviderTest, CancellingAFinishedTurnChangesNothing) {
  LogCapture logs;
  auto t = start(provider, request(session, "hello"));
  EXPECT_EQ(t.finish(), kPlain);
  // The end event reaches the sink before the turn's own work is over; this log line marks the
  // later point, so that the cancellations below meet a turn that is really finished.
  logs.wait_for("claude", "turn complete session=");
  t.handle.cancel();
  t.handle.cancel();
  // Leaves time for a stray event or a removal of the child to show up before the checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.sink->events().size(), kPlain.size());
  EXPECT_TRUE(child_of(provider, session));
}

// A caller that cancels as soon as it has the turn's end (the program's client always does), while
// the driver is still handing that end over: the agent is not interrupted and serves the next turn.
TEST_F(ClaudeProviderTest, CancellingOnReceivingTheEndKeepsTheChild) {
  class CancelsOnTheEnd final : public garrul::core::turn::TurnSink {
   public:
    explicit CancelsOnTheEnd(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
    // The handle exists once start_turn has returned, and by then the turn may have ended. Under
    // the mutex, whichever of follow and emit comes second finds what the other stored and
    // cancels, so the cancellation happens in both orders.
    void follow(TurnHandle handle) {
      std::lock_guard lock(mutex_);
      handle_ = handle;
      if (ended_) handle_->cancel();
    }
    rt::Task<void> emit(events::TurnEvent event) override {
      // Read before the event is moved into the inner sink.
      const bool end = event.tag() == "turn_finished";
      // Recorded before the cancellation, so the test's wait for the end can return while the
      // driver is still inside this call.
      co_await inner_->emit(std::move(event));
      if (!end) co_return;
      {
        // The lock lives in its own block and is released before the sleep: a mutex held across a
        // suspension could be unlocked on another thread and would block follow meanwhile.
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (handle_) handle_->cancel();
      }
      // Holds the driver inside the hand-over while the turn sees the cancellation.
      co_await rt::sleep_for(100ms);
    }

   private:
    std::shared_ptr<RecordingSink> inner_;
    std::mutex mutex_;
    std::optional<TurnHandle> handle_;
    bool ended_ = false;
  };
  LogCapture logs;
  auto recorded = std::make_shared<RecordingSink>();
  auto sink = std::make_shared<CancelsOnTheEnd>(recorded);
  sink->follow(rt::block_on(provider.start_turn(request(session, "hello"), sink)));
  ASSERT_TRUE(recorded->wait_finished());
  EXPECT_EQ(normalized(recorded->events()), kPlain);
  // Logged after the hand-over is done, so the count of interrupts that follows is final.
  ASSERT_TRUE(logs.wait_for("claude", "turn complete session="));
  EXPECT_EQ(logs.count("process", "interrupt pid="), 0u);
  const auto child = child_of(provider, session);
  ASSERT_TRUE(child);
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
  EXPECT_EQ(child_of(provider, session), child);
}

namespace {

// Waits until `pid` is no child of this process any more (it has ended and been reaped).
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 30s) {
  // Being reaped is part of the condition, so a zombie does not count as gone. On timeout the
  // result is false and the caller's check fails.
  return garrul_test::eventually(
      [pid] {
        const auto children = agent_test::live_children();
        return std::find(children.begin(), children.end(), pid) == children.end();
      },
      limit);
}

}  // namespace

// A released session's child leaves the map at once and ends in the background, but only once the
// turn still on it has finished; the session's next turn starts a new child.
TEST_F(ClaudeProviderTest, AReleasedChildEndsAfterTheTurnStillOnIt) {
  LogCapture logs;
  rt::block_on(provider.release_session(session));
  const auto none =
      logs.find("claude", "release persistent child session=" + session.debug_string() + " no active child");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->level, garrul::core::log::Level::Debug);

  // The unanswered question keeps the turn open, so the release below is sure to fall in the
  // middle of it.
  auto t = start(provider, request(session, "@question", permission::PermissionMode::DontAsk));
  ASSERT_TRUE(t.sink->wait_for("question_asked"));
  const auto pid = *child_of(provider, session)->pid;
  rt::block_on(provider.release_session(session));
  EXPECT_FALSE(child_of(provider, session));
  EXPECT_TRUE(logs.find("claude", "release persistent child session=" + session.debug_string() + " pid=Some(" +
                                      std::to_string(pid) + ")"));
  const auto id = event_at<events::TurnEvent::QuestionAsked>(t, 2).id;
  // The answer still reaches the agent although the session no longer has a child in the map: the
  // running turn keeps its child until it is finished.
  EXPECT_TRUE(rt::block_on(provider.answer_question(session, id, {{"Which colour?", "Blue"}})).has_value());
  EXPECT_EQ(t.finish().back(), ok(9));
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(start(provider, request(session, "hello")).finish(), kPlain);
  EXPECT_NE(*child_of(provider, session)->pid, pid);
}

// A conversation its owner is done with takes its agent with it, while the provider lives on for
// other conversations: a managed session whose last hold goes, and a session without a manager
// that goes.
class ConversationEndTest : public AgentTest {};

TEST_F(ConversationEndTest, TheAgentGoesWithTheConversation) {
  namespace session = garrul::core::session;
  namespace manager = garrul::core::manager;
  // A fresh session id in the name keeps runs at the same time out of each other's store.
  const auto dir = std::filesystem::temp_directory_path() / ("garrul-end-" + events::SessionId::create().to_string());
  auto provider = std::make_shared<claude::ClaudeProvider>(mock_config());
  manager::ManagerConfig config;
  config.store_dir = dir;
  config.batch_window = 0ms;
  manager::ConversationManager conversations(provider, config);
  // One turn; the pid of the agent it ran on.
  const auto one_turn = [&](const std::shared_ptr<session::Session>& s) -> pid_t {
    auto sink = std::make_shared<RecordingSink>();
    (void)rt::block_on(s->send(input::SessionInput::text("hello"), sink));
    EXPECT_TRUE(sink->wait_finished());
    // The provider files children under the session's own id. The pointer is dropped on return, so
    // the test does not keep the child alive while it waits for its end.
    auto child = child_of(*provider, rt::block_on(s->snapshot()).id);
    // 0 stands for no child; the callers check for it before they wait, since no child has pid 0
    // and the wait would succeed at once.
    return child ? static_cast<pid_t>(*child->pid) : 0;
  };
  {
    SCOPED_TRACE("the last hold of a managed session goes");
    auto held = rt::block_on(conversations.create_held({}));
    ASSERT_TRUE(held);
    const pid_t pid = one_turn((*held)->session());
    ASSERT_NE(pid, 0);
    // Drops the one hold while the manager and the provider live on, so the agent's end must come
    // from the hold and not from their destruction.
    held->reset();
    EXPECT_TRUE(wait_gone(pid));
  }
  {
    SCOPED_TRACE("a session without a manager goes");
    session::SessionConfig c;
    c.store_dir = dir;
    auto s = session::Session::create(provider, c);
    const pid_t pid = one_turn(s);
    ASSERT_NE(pid, 0);
    // This was the test's last reference to the session; the provider is still held outside the
    // block.
    s.reset();
    EXPECT_TRUE(wait_gone(pid));
  }
  // With an error code, a failed clean-up does not throw and so does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
