/*
 * Checks the two mock providers by running whole turns and comparing what their listener receives.
 * MockProvider plays a given script, and the tests cover how it supplies a missing finish, stops
 * at an early one and reacts to a cancel. BindingMockProvider picks its events from the input
 * text. Most turns go through one helper that starts the turn, waits for its finish and returns
 * the recorded events as JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/conversation_support.hpp"
#include "garrul/core/provider/mock.hpp"
#include "garrul/core/rt/task.hpp"

using namespace conversation_test;
using namespace std::chrono_literals;
using garrul::core::input::SessionInput;
using garrul::core::provider::mock::BindingMockProvider;
using garrul::core::provider::mock::MockProvider;
namespace rt = garrul::core::rt;

namespace {

core::turn::TurnRequest request(SessionInput input) {
  return core::turn::TurnRequest{std::move(input), events::SessionId::create(), {}, {}, {}, {}};
}

// The recorder can be passed in so that a caller can also look at its tags and events after the
// turn.
std::vector<std::string> play(core::provider::Provider& provider, SessionInput input = SessionInput::text("x"),
                              std::shared_ptr<Recorder> r = std::make_shared<Recorder>()) {
  (void)rt::block_on(provider.start_turn(request(std::move(input)), r));
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning a vector cannot do.
  EXPECT_TRUE(r->wait_finished());
  std::vector<std::string> out;
  for (const auto& e : r->events()) out.push_back(e.to_json());
  return out;
}

// Tests compare this text as a whole, so the order of the JSON members matters.
std::string finished_json(std::uint64_t seq, const char* result = R"({"type":"ok"})") {
  return R"({"type":"turn_finished","seq":)" + std::to_string(seq) + R"(,"result":)" + result + "}";
}

}  // namespace

TEST(MockProvider, PlaysItsScriptAndEndsEveryTurnOnce) {
  const auto m = events::MessageId::create();
  auto empty = MockProvider::create({});
  EXPECT_EQ(play(*empty), (std::vector<std::string>{finished_json(1)}));

  // The script has no finish, so the provider adds one numbered after the last event played: 4, 5,
  // 6, then 7.
  auto unfinished = MockProvider::create({appended(4, m), text(5, m, "a"), state(6, events::SessionState::Idle)});
  auto out = play(*unfinished);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], finished_json(7));

  // The update after the scripted finish must not arrive, which leaves two events.
  auto early = MockProvider::create({appended(1, m), finished(2), text(3, m, "never")});
  EXPECT_EQ(play(*early).size(), 2u);

  // Every turn plays the whole script again.
  EXPECT_EQ(play(*unfinished).size(), 4u);
}

TEST(MockProvider, CancellingDuringADelayInterrupts) {
  const auto m = events::MessageId::create();
  MockProvider provider({step(appended(3, m)), step(text(4, m, "late"), 120s)});
  auto r = std::make_shared<Recorder>();
  auto handle = rt::block_on(provider.start_turn(request(SessionInput::text("x")), r));
  // Waiting for the first event makes sure the cancel falls after it, while the second step's 120
  // s delay is pending.
  ASSERT_TRUE(r->wait_for(1));
  const auto started = std::chrono::steady_clock::now();
  handle.cancel();
  ASSERT_TRUE(r->wait_finished());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far from the step's end
  auto out = r->json();
  ASSERT_EQ(out.size(), 2u);
  // The late update was never sent, so the interrupted finish takes 4, the number following the 3
  // that was delivered.
  EXPECT_EQ(out[1], finished_json(4, R"({"type":"user_interrupted"})"));
}

TEST(BindingMockProvider, ChoosesADemoConversationFromTheText) {
  BindingMockProvider provider;
  struct Case {
    SessionInput input;
    std::vector<std::string> tags;
    // A fragment to be found in the turn's joined JSON; the full text is not compared because it
    // holds values the test does not know, such as message ids.
    std::string needle;
  } cases[] = {
      {SessionInput::text("What is 1 + 2?"), {"message_appended", "message_updated", "turn_finished"}, R"("text":"3")"},
      {SessionInput::text("one plus two"), {"message_appended", "message_updated", "turn_finished"}, R"("text":"3")"},
      {SessionInput::text("Give me a Multiple Choice"),
       {"question_asked", "turn_finished"},
       R"("questions":[{"prompt":"Pick the result of 1 + 2.","header":"Arithmetic","options":[{"label":"1","description":"Too low","preview":null},{"label":"2","description":"Still too low","preview":null},{"label":"3","description":"Correct","preview":null}],"multi_select":false}])"},
      {SessionInput::text("ask PERMISSION"),
       {"permission_requested", "turn_finished"},
       R"("tool_name":"Bash","input":{"command":"echo ok"},"suggestions":null,"raw_context":null)"},
      {SessionInput::slash_command("permission", "now"), {"permission_requested", "turn_finished"}, R"("Bash")"},
      {SessionInput::text("hi"), {"message_appended", "message_updated", "turn_finished"}, R"("text":"hello from )"},
  };
  for (auto& c : cases) {
    auto r = std::make_shared<Recorder>();
    auto out = play(provider, c.input, r);
    EXPECT_EQ(r->tags(), c.tags);
    std::string all;
    for (const auto& line : out) all += line;
    EXPECT_NE(all.find(c.needle), std::string::npos) << all;
    // Numbering starts at 1 in each turn, even though one provider serves all the cases, so the
    // last number equals the event count.
    EXPECT_EQ(r->events().back().seq(), c.tags.size());
  }
}
