// The client objects over the library's demonstration managers: turns, commands, answers,
// sessions and resumption, and the turn handle's one cancel per stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/Binding.hpp"
#include "murmelo/garrul/ClientError.hpp"
#include "murmelo/garrul/ConversationManager.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/ClientTestSupport.hpp"

namespace murmelo::garrul {
namespace {

using testing::drain;
using testing::field;
using testing::types;
using Types = std::vector<std::string>;

// Drives turns, commands, answers and resumed sessions on mock managers, draining each stream and
// comparing its event types in order. An answer needs the id carried by an earlier event, so those
// tests drain the asking turn first and then answer on the same manager. The tests share
// process-wide state, the count of turn cancels and the listener table: counts are compared with a
// value taken at the start of the test, and the teardown waits for the listeners to go before the
// next test begins.
class MockManagers : public ::testing::Test {
 protected:
  void SetUp() override { testing::useBuildTemporaryFolder(); }
  void TearDown() override {
    // The wait comes first because releases can still arrive after the test body has ended;
    // reading the counter earlier could miss a late second release.
    EXPECT_TRUE(testing::waitForListenerReleases());
    EXPECT_EQ(binding::ListenerTable::shared().unknownReleases(), 0u) << "a listener was released twice";
  }
};

TEST_F(MockManagers, ATextTurnRawAndTyped) {
  auto manager = EphemeralManager::createMock();
  const auto cancels = binding::turnCancelCount();
  {
    auto stream = manager->send("What is 1 + 2?");
    const auto texts = drain(stream);
    EXPECT_EQ(types(texts), (Types{"message_appended", "message_updated", "turn_finished"}));
    EXPECT_EQ(field(texts[1], "text"), "3");
    // The bridge leaves listeners right after it has finished the stream.
    EXPECT_TRUE(testing::eventually([&] { return manager->liveCallCount() == 0; }));
  }
  // A normal end still cancels the handle, once, when the termination action runs (on the thread
  // that finished the stream, or here when the stream goes).
  EXPECT_TRUE(testing::eventually([&] { return binding::turnCancelCount() == cancels + 1; }));

  // The stream is a temporary that dies at the end of this statement, so this turn needs no inner
  // scope before its cancel is counted.
  const auto events = drain(manager->sendEvents(""));  // an empty text goes to the library unchanged
  // ASSERT rather than EXPECT, since the lines below index events[1] and events[2] and must not
  // run on a shorter list.
  ASSERT_EQ(types(events), (Types{"message_appended", "message_updated", "turn_finished"}));
  EXPECT_EQ(events[1].as<TurnEvent::MessageUpdated>()->delta,
            (TurnEvent::MessageDelta{TurnEvent::MessageDelta::Text{"hello from the garrul demo back end"}}));
  EXPECT_TRUE(events[2].as<TurnEvent::TurnFinished>()->result.isOk());
  EXPECT_TRUE(testing::eventually([&] { return binding::turnCancelCount() == cancels + 2; }));
}

TEST_F(MockManagers, ModelAndEffortCommands) {
  auto manager = EphemeralManager::createMock();
  auto model = drain(manager->sendEvents("/model haiku"));
  ASSERT_EQ(types(model), (Types{"model_changed", "turn_finished"}));
  EXPECT_EQ(model[0].as<TurnEvent::ModelChanged>()->model,
            JSONValue(JSONValue::Object{{"provider", "claude"}, {"model", "haiku"}}));
  // Goes to the same manager as the model command, so the snapshot below has to hold both settings
  // together.
  EXPECT_EQ(types(drain(manager->send("/effort low"))), (Types{"effort_changed", "turn_finished"}));
  // The searches match exact text: another member order or added spaces in the snapshot would fail
  // them even with equal values.
  const std::string snapshot = manager->snapshotJSON();
  EXPECT_NE(snapshot.find(R"("model":{"provider":"claude","model":"haiku"})"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(R"("effort":{"provider":"claude","effort":"low"})"), std::string::npos) << snapshot;
}

TEST_F(MockManagers, PermissionRequestsDeniedAndAllowedWithAnUpdatedInput) {
  auto manager = EphemeralManager::createMock();
  const JSONValue changed(JSONValue::Object{{"command", "echo changed"}});
  PermissionDecision denied, allowed;
  denied.value = PermissionDecision::Deny{"not now"};
  allowed.value = PermissionDecision::Allow{changed};
  struct Case {
    // The decision as the caller sends it, by member name, beside the typed value that must come
    // back in permission_responded.
    DecisionMap decision;
    // Refers to the locals denied and allowed above, which must therefore outlive the table.
    const PermissionDecision& expected;
  } cases[] = {
      {{{"type", "deny"}, {"message", "not now"}}, denied},
      {{{"type", "allow"}, {"updatedInput", changed}}, allowed},
  };
  // Both rounds use one manager, so the second also shows that an answered request does not block
  // a new one.
  for (const auto& c : cases) {
    const auto asked = drain(manager->sendEvents("please ask permission"));
    ASSERT_EQ(types(asked), (Types{"permission_requested", "turn_finished"}));
    const auto& request = asked[0].as<TurnEvent::PermissionRequested>()->request;
    EXPECT_EQ(request.toolName, "Bash");
    // The request's id as the prompt rewriter passes it: upper-case text.
    const auto answered = drain(manager->answerPermissionEvents(request.id.uuidString(), c.decision));
    ASSERT_EQ(types(answered), (Types{"permission_responded", "state_changed", "turn_finished"}));
    const auto* responded = answered[0].as<TurnEvent::PermissionResponded>();
    // The id went out as upper-case text and must come back equal to the request's own.
    EXPECT_EQ(responded->id, request.id);
    EXPECT_EQ(responded->decision, c.expected);
  }
}

TEST_F(MockManagers, AQuestionAnswered) {
  auto manager = EphemeralManager::createMock();
  const auto asked = drain(manager->sendEvents("a multiple choice, please"));
  ASSERT_EQ(types(asked), (Types{"question_asked", "turn_finished"}));
  const auto* question = asked[0].as<TurnEvent::QuestionAsked>();
  ASSERT_EQ(question->questions.size(), 1u);
  EXPECT_EQ(question->questions[0].header, "Arithmetic");
  // Answers are keyed by the question's prompt, not by its header or position, and the same map
  // must come back in question_answered.
  const std::map<std::string, std::string> answers{{question->questions[0].prompt, "3"}};
  // The id goes in lower case here and in upper case for permissions; either form has to be
  // accepted.
  const auto answered = drain(manager->answerQuestionEvents(question->id.lowercaseString(), answers));
  ASSERT_EQ(types(answered), (Types{"question_answered", "state_changed", "turn_finished"}));
  EXPECT_EQ(answered[0].as<TurnEvent::QuestionAnswered>()->answers, answers);
}

TEST_F(MockManagers, AStreamOutlivesItsManager) {
  auto manager = EphemeralManager::createMock();
  auto stream = manager->send("hello");
  manager.reset();  // finishing the stream then touches no registry
  // The whole turn is expected, up to turn_finished: destroying the manager must not cut short a
  // stream already handed out.
  EXPECT_EQ(types(drain(stream)), (Types{"message_appended", "message_updated", "turn_finished"}));
}

TEST_F(MockManagers, ASessionsModelCommandIsFinishedBeforeSendReturns) {
  testing::TemporaryFolder store("mock-store");
  ConversationManager manager(MockStorageDirectory{store.path()});
  auto session = manager.createSession("/work");
  const auto cancels = binding::turnCancelCount();
  {
    auto stream = session->send("/model sonnet");
    // Read once, without polling, because the bridge must already be gone when send returns; a
    // turn finished on another thread would need a wait here.
    EXPECT_EQ(session->liveCallCount(), 0u) << "the stream finished inside the library call";
    EXPECT_EQ(binding::turnCancelCount(), cancels) << "the action runs when the consumer gives the stream up";
    EXPECT_EQ(types(drain(stream)), (Types{"model_changed", "turn_finished"}));
  }
  // An exact check is enough: the stream had finished before the scope was left, so no other
  // thread is still due to run the action.
  EXPECT_EQ(binding::turnCancelCount(), cancels + 1);
  EXPECT_NE(session->snapshotJSON().find(R"("model":"sonnet")"), std::string::npos);
}

TEST_F(MockManagers, ResumeContinuesTheConversationsSeq) {
  testing::TemporaryFolder store("mock-store");
  ConversationManager manager(MockStorageDirectory{store.path()});
  auto session = manager.createSession("/work");
  const auto first = drain(session->sendEvents("hello"));
  ASSERT_FALSE(first.empty());
  const auto lastSeq = *first.back().seq();
  // Taken before the session is dropped, as the id to resume and the message count to compare both
  // come from it.
  const auto snapshot = SessionSnapshot::decode(session->snapshotJSON());
  session.reset();

  auto resumed = manager.resume(snapshot.id.lowercaseString());
  const auto second = drain(resumed->sendEvents("1 + 2"));
  ASSERT_FALSE(second.empty());
  // Numbering runs on across the resume: if the first turn ended at seq 3, the next event must
  // carry 4, not start over.
  EXPECT_EQ(*second.front().seq(), lastSeq + 1);
  // The new turn is expected to add one message, so this also fails if the resume lost earlier
  // ones.
  EXPECT_EQ(SessionSnapshot::decode(resumed->snapshotJSON()).messages.size(), snapshot.messages.size() + 1);
}

TEST_F(MockManagers, FailedCallsThrowTheLibrarysTextAndReleaseTheirListener) {
  testing::TemporaryFolder store("mock-store");
  ConversationManager manager(MockStorageDirectory{store.path()});
  auto session = manager.createSession("/work");
  auto ephemeral = EphemeralManager::createMock();
  // Checks only how the message begins: rfind with position 0 can match nowhere but at the start.
  // An exception of another type passes through and fails the test.
  const auto throwsBeginning = [](const std::function<void()>& call, const std::string& prefix) {
    try {
      call();
      ADD_FAILURE() << "no ClientError";
    } catch (const ClientError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  };
  throwsBeginning([&] { manager.resume("not-a-uuid"); }, "valid session UUID: ");
  // A well-formed id that nothing in this fresh store carries passes the UUID check and fails in
  // the resume itself, hence the other prefix.
  throwsBeginning([&] { manager.resume("67e55044-10b1-426f-9247-bb680e5fe0c8"); }, "resume session: ");
  throwsBeginning(
      [&] {
        EphemeralManager::createMock(PermissionConfig{{}, {}, {}, "sometimes"});
      },
      "valid permission config JSON: ");
  throwsBeginning([&] { session->answerQuestion("not-a-uuid", {}); }, "valid question UUID: ");
  // The id parses but the decision map is empty, and the error must name the decision even though
  // no request is open.
  throwsBeginning([&] { ephemeral->answerPermission("67e55044-10b1-426f-9247-bb680e5fe0c8", {}); },
                  "valid permission decision JSON: ");
  // The byte 0xff occurs in no valid UTF-8 text. The space after it also ends the hex escape.
  throwsBeginning([&] { ephemeral->sendEvents("bad \xff text"); }, "invalid UTF-8 in argument input");
  // A text the library cannot take is refused before anything reaches it.
  const std::string small = "x";
  // The view claims 2^31 bytes over a string of one, so the length must be refused before the data
  // is read. The shift is done in size_t because 1 << 31 does not fit a 32-bit int.
  throwsBeginning([&] { session->send(std::string_view(small.data(), std::size_t{1} << 31)); },
                  "a text of 2147483648 bytes is over the library's limit");
  EXPECT_EQ(session->liveCallCount(), 0u) << "a failed call removes its bridge";
  EXPECT_EQ(ephemeral->liveCallCount(), 0u);
  // The table is shared by the process, so zero here also relies on the teardown of earlier tests
  // having waited for their listeners.
  EXPECT_EQ(binding::ListenerTable::shared().size(), 0u) << "the library released the failed calls' listeners";

  // The manager's limit of live conversations.
  std::vector<std::shared_ptr<GarrulSession>> live;
  throwsBeginning(
      [&] {
        // Keeping the sessions in live holds them open so that they add up to the limit. Twenty is
        // only an upper bound: some creation within it must throw.
        for (int i = 0; i < 20; ++i) live.push_back(manager.createSession("/work"));
      },
      "create session: ");
}

}  // namespace
}  // namespace murmelo::garrul
