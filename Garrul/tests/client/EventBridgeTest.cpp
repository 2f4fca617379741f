// The bridge of one streaming call, without the library: which texts end the turn, and what
// happens to texts and to onFinish around the end.
#include <gtest/gtest.h>

#include <string>

#include "client/EventBridge.hpp"
#include "support/ClientTestSupport.hpp"

namespace murmelo::garrul {
namespace {

TEST(EventBridge, OnlyATextThatBeginsWithTheMarkerEndsTheTurn) {
  struct Case {
    const char* text;
    bool ends;
  } cases[] = {
      {R"({"type":"turn_finished","seq":5,"result":{"type":"ok"}})", true},
      {R"({"type":"turn_finished","seq":0,"result":{"type":"user_interrupted"}})", true},
      // A tool's input or output holding the same member does not end a running turn.
      {R"({"type":"tool_use_appended","seq":2,"input":{"type":"turn_finished"}})", false},
      {R"({"type":"tool_result","seq":3,"output":"{\"type\":\"turn_finished\"}","is_error":false})", false},
      // The marker must appear exactly.
      {R"({"type" : "turn_finished","seq":5})", false},
      {R"({ "type":"turn_finished","seq":5})", false},
      {R"({\"type\":\"turn_finished\"})", false},
      {R"({"type":"turn_finished_later","seq":5})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endsTurn(c.text), c.ends) << c.text;
}

TEST(EventBridge, TheEventThatEndsTheTurnIsDeliveredThenTheStreamEndsOnce) {
  auto [stream, continuation] = RawEventStream::make();
  int finishes = 0;
  auto bridge = std::make_shared<EventBridge>(continuation, [&finishes] { ++finishes; });
  bridge->onEvent(R"({"type":"message_updated","seq":1})");
  bridge->onEvent(R"({"type":"turn_finished","seq":2,"result":{"type":"ok"}})");
  EXPECT_EQ(finishes, 1);
  bridge->onEvent(R"({"type":"turn_finished","seq":3,"result":{"type":"ok"}})");  // discarded
  bridge->onEvent(R"({"type":"state_changed","seq":4})");                         // discarded
  bridge->onRelease();
  bridge->finishOnce();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(testing::types(testing::drain(stream)), (std::vector<std::string>{"message_updated", "turn_finished"}));
}

TEST(EventBridge, AListenerReleasedWithoutTheEndStillEndsItsStream) {
  auto [stream, continuation] = RawEventStream::make();
  int finishes = 0;
  auto bridge = std::make_shared<EventBridge>(continuation, [&finishes] { ++finishes; });
  bridge->onEvent(R"({"type":"message_updated","seq":1})");
  bridge->onRelease();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(testing::drain(stream).size(), 1u);
}

}  // namespace
}  // namespace murmelo::garrul
