/*
 * Checks how EventBatcher joins streamed message updates on their way to a listener. Each case
 * emits its events in order into a batcher that feeds a Recorder, turns what was recorded into
 * short text lines and compares them with the expected ones. A wrong merge, order or sequence
 * number then shows up as a plain text difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/conversation_support.hpp"
#include "garrul/core/batching/event_batcher.hpp"
#include "garrul/core/rt/task.hpp"

using namespace conversation_test;
using garrul::core::batching::EventBatcher;
using namespace std::chrono_literals;

namespace {

const auto A = events::MessageId::create();
const auto B = events::MessageId::create();

// What the listener receives, each event as "<tag> <seq> <message letter> <delta type>:<text>".
std::vector<std::string> run(std::chrono::milliseconds window, std::vector<TurnEvent> input) {
  auto recorder = std::make_shared<Recorder>();
  auto batcher = EventBatcher::create(recorder, window);
  // Batcher and input are by-value parameters, not captures, so the coroutine frame owns them
  // across every suspension.
  core::rt::block_on([](std::shared_ptr<EventBatcher> b, std::vector<TurnEvent> in) -> core::rt::Task<void> {
    for (auto& e : in) co_await b->emit(std::move(e));
  }(batcher, std::move(input)));
  std::vector<std::string> out;
  // Nothing flushes the batcher before this read, so an update it still holds is absent from the
  // result; the lone update case relies on that.
  for (const auto& e : recorder->events()) {
    std::string line = std::string(e.tag()) + " " + std::to_string(e.seq().value_or(0));
    if (const auto* u = std::get_if<TurnEvent::MessageUpdated>(&e.value)) {
      // Any id other than A prints as B, so cases may use only these two messages.
      line += u->id == A ? " A " : " B ";
      line += std::string(u->delta.tag()) + ":";
      // Other delta types add no text, which is why a tool input line ends at its colon.
      if (const auto* t = std::get_if<events::MessageDelta::Text>(&u->delta.value)) line += t->text;
      if (const auto* t = std::get_if<events::MessageDelta::Thinking>(&u->delta.value)) line += t->text;
    }
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(EventBatcher, MergesDeltasOfOneKindAndMessage) {
  // A merged update keeps the sequence number of its first part: "He" with 5 and "llo" with 6
  // arrive as "Hello" with 5, and 6 is not seen.
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    std::vector<TurnEvent> input;
    Lines expected;
  } cases[] = {
      {"text merged, flushed by the finish",
       16ms,
       {text(5, A, "He"), text(6, A, "llo"), finished(7)},
       {"message_updated 5 A text:Hello", "turn_finished 7"}},
      {"text then thinking of one message",
       16ms,
       {text(1, A, "a"), thinking(2, A, "b"), thinking(3, A, "c"), state(4, events::SessionState::Idle)},
       {"message_updated 1 A text:a", "message_updated 2 A thinking:bc", "state_changed 4"}},
      {"two messages",
       16ms,
       {text(1, A, "x"), text(2, A, "y"), text(3, B, "z"), finished(4)},
       {"message_updated 1 A text:xy", "message_updated 3 B text:z", "turn_finished 4"}},
      {"zero window passes everything at once",
       0ms,
       {text(1, A, "x"), text(2, A, "y"), finished(3)},
       {"message_updated 1 A text:x", "message_updated 2 A text:y", "turn_finished 3"}},
      {"a lone update waits for the next event", 16ms, {appended(1, A), text(2, A, "held")}, {"message_appended 1"}},
      {"tool input is held and passed unmerged",
       16ms,
       {TurnEvent{TurnEvent::MessageUpdated{
            1, A, events::MessageDelta{events::MessageDelta::ToolInput{core::json::Value(1)}}}},
        TurnEvent{TurnEvent::MessageUpdated{
            2, A, events::MessageDelta{events::MessageDelta::ToolInput{core::json::Value(2)}}}},
        finished(3)},
       {"message_updated 1 A tool_input:", "message_updated 2 A tool_input:", "turn_finished 3"}},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.window, c.input), c.expected) << c.name;
}
