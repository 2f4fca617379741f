// The client objects with a real agent process: tools/mock-claude as the program the library
// starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "binding/Binding.hpp"
#include "murmelo/garrul/ConversationManager.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/ClientTestSupport.hpp"

namespace murmelo::garrul {
namespace {

using testing::drain;
using testing::types;
using Types = std::vector<std::string>;

// The prompt rewriter's configuration: no tool, and the agent does not ask.
const PermissionConfig kNoTools{{}, {}, {"*"}, "dontAsk"};

// Points the mock agent at a fresh folder through the environment, where it records how it was
// started. The variables belong to the whole process, so these tests cannot run in parallel
// threads of one process.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is.
    if (!std::filesystem::exists(testing::mockClaude())) GTEST_SKIP() << "build/bin/mock-claude is not built";
    testing::useBuildTemporaryFolder();
    ::unsetenv("MOCK_CLAUDE_SCENARIO");
    ::setenv("MOCK_CLAUDE_RECORD", (folder_.path() / "record").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MOCK_CLAUDE_RECORD");
    // A listener that the library has not released by the end fails the test that left it behind.
    EXPECT_TRUE(testing::waitForListenerReleases());
  }

  // Passing std::nullopt differs from passing nothing: it creates the manager without a
  // configuration, whereas the default is kNoTools.
  std::shared_ptr<EphemeralManager> manager(const std::optional<PermissionConfig>& config = kNoTools) {
    return EphemeralManager::create(ClaudeExecutable::path(testing::mockClaude()), config);
  }

  // The agent's recorded command line.
  std::vector<std::string> recordedArguments() {
    // Only the first line is read: a JSON object whose "argv" holds the arguments. The agent must
    // have started before this is called, or the parse throws.
    std::ifstream in(folder_.path() / "record");
    std::string header;
    std::getline(in, header);
    return nlohmann::json::parse(header).at("argv").get<std::vector<std::string>>();
  }

  // The text of the turn's first text delta.
  static std::string firstText(const std::vector<TurnEvent>& events) {
    // Later deltas are not appended, so a test that compares the whole reply relies on it arriving
    // in one delta. Without a text delta the result is empty.
    for (const auto& e : events) {
      if (const auto* u = e.as<TurnEvent::MessageUpdated>()) {
        if (const auto* t = std::get_if<TurnEvent::MessageDelta::Text>(&u->delta.value)) return t->text;
      }
    }
    return {};
  }

  // As a member it is created before SetUp uses its path and removed only after TearDown.
  testing::TemporaryFolder folder_{"agent"};
};

TEST_F(AgentProcess, ATextTurnAndThePermissionConfigurationOnTheCommandLine) {
  auto m = manager();
  const auto events = drain(m->sendEvents("@echo good morning"));
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(firstText(events), "good morning");
  EXPECT_TRUE(events.back().as<TurnEvent::TurnFinished>()->result.isOk());

  const auto args = recordedArguments();
  // Gives the argument right after the flag. A flag in last place has no value and counts as
  // missing; the visible "(missing)" then shows up in the failure message.
  const auto after = [&](const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(after("--disallowedTools"), "*");
  EXPECT_EQ(after("--permission-mode"), "dontAsk");
}

TEST_F(AgentProcess, ModelAndEffortCommandsRestartTheAgentWithThem) {
  auto m = manager();
  // Draining waits for the command's turn to finish before the next one is sent.
  EXPECT_EQ(types(drain(m->send("/model haiku"))), (Types{"model_changed", "turn_finished"}));
  EXPECT_EQ(types(drain(m->send("/effort low"))), (Types{"effort_changed", "turn_finished"}));
  drain(m->send("@echo hi"));
  const auto args = recordedArguments();
  // Compact JSON puts neighbouring arguments side by side, so finding "--model","haiku" shows that
  // the value directly follows its flag.
  const auto joined = nlohmann::json(args).dump();
  EXPECT_NE(joined.find(R"("--model","haiku")"), std::string::npos) << joined;
  EXPECT_NE(joined.find(R"("--effort","low")"), std::string::npos) << joined;
}

TEST_F(AgentProcess, PermissionRequestsDeniedAndAllowedWithAnUpdatedInput) {
  // The agent asks only when the conversation has a permission mode that asks.
  auto m = manager(PermissionConfig{{}, {}, {}, "default"});
  // The prompt does not contain "echo changed", so the second reply can only come from the updated
  // input having reached the agent.
  struct Case {
    DecisionMap decision;
    std::string reply;
  } cases[] = {
      {{{"type", "deny"}, {"message", "not today"}}, "denied: not today"},
      {{{"type", "allow"}, {"updatedInput", JSONValue(JSONValue::Object{{"command", "echo changed"}})}},
       "allowed: echo changed"},
  };
  // Both cases use one manager, so the first turn must be read to its end before the second prompt
  // is sent.
  for (const auto& c : cases) {
    auto turn = m->sendEvents("@permission run it");
    std::optional<TurnEvent> asked;
    // Stops at the request instead of draining, because the turn cannot end until the request is
    // answered below. The event is copied out, as `e` lives for one round only.
    while (auto e = turn.next()) {
      if (e->as<TurnEvent::PermissionRequested>()) {
        asked = *e;
        break;
      }
    }
    ASSERT_TRUE(asked);
    // Refers into `asked`, which stays alive until the end of this round.
    const auto& request = asked->as<TurnEvent::PermissionRequested>()->request;
    EXPECT_EQ(request.toolName, "Bash");
    // The answer's stream carries the rest of the turn, as does the turn's own.
    const auto answered = drain(m->answerPermissionEvents(request.id.uuidString(), c.decision));
    // The turn's own events may come in between once the answer's listener has joined it.
    const auto responded = std::find_if(answered.begin(), answered.end(),
                                        [](const TurnEvent& e) { return e.as<TurnEvent::PermissionResponded>(); });
    // Must be an ASSERT: the next line dereferences the iterator.
    ASSERT_NE(responded, answered.end());
    EXPECT_EQ(responded->as<TurnEvent::PermissionResponded>()->id, request.id);
    EXPECT_EQ(firstText(answered), c.reply);
    // The turn's stream was left just after the request, so what remains begins with the answer's
    // effects and includes the same reply.
    const auto rest = drain(turn);
    EXPECT_EQ(firstText(rest), c.reply);
    EXPECT_TRUE(rest.back().as<TurnEvent::TurnFinished>()->result.isOk());
  }
}

TEST_F(AgentProcess, AQuestionAnswered) {
  auto m = manager(PermissionConfig{{}, {}, {}, "default"});
  auto turn = m->sendEvents("@question pick");
  std::optional<TurnEvent> asked;
  while (auto e = turn.next()) {
    if (e->as<TurnEvent::QuestionAsked>()) {
      asked = *e;
      break;
    }
  }
  ASSERT_TRUE(asked);
  const auto* q = asked->as<TurnEvent::QuestionAsked>();
  // Guards the index 0 below.
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].prompt, "Which colour?");
  // The answer is keyed by the question's prompt text, and the agent echoes the object it
  // received, which shows that key and value arrived unchanged.
  const auto answered = drain(m->answerQuestionEvents(q->id.uuidString(), {{"Which colour?", "Blue"}}));
  EXPECT_EQ(firstText(answered), R"(answers: {"Which colour?":"Blue"})");
  EXPECT_TRUE(drain(turn).back().as<TurnEvent::TurnFinished>()->result.isOk());
}

TEST_F(AgentProcess, AStreamGivenUpMidTurnInterruptsTheTurn) {
  testing::TemporaryFolder store("agent-store");
  ConversationManager conversations(store.path(), ClaudeExecutable::path(testing::mockClaude()), kNoTools);
  auto session = conversations.createSession(folder_.path().string());
  // The id is read now for the file name used at the end, which is in lowercase letters; that
  // matters where file names are case-sensitive.
  const auto id = SessionSnapshot::decode(session->snapshotJSON()).id.lowercaseString();
  // The check below compares the difference, so cancels from earlier tests do not disturb it.
  const auto cancels = binding::turnCancelCount();
  {
    // The inner scope is the point of the test: leaving it destroys the stream while the turn is
    // still running.
    auto stream = session->send("@slow tick");
    // The agent now streams for half a minute (the library holds its text deltas until the
    // message ends).
    bool running = false;
    // Looks at the raw text, so it depends on "type" being the first key of the event.
    while (auto text = stream.next()) {
      if ((running = text->starts_with(R"({"type":"message_appended")"))) break;
    }
    // Without this, a stream that ended early would leave no running turn to interrupt.
    ASSERT_TRUE(running);
  }  // given up here
  EXPECT_EQ(binding::turnCancelCount(), cancels + 1);
  EXPECT_EQ(session->liveCallCount(), 0u) << "the bridge left listeners at once";
  // The library keeps delivering until the turn ends; those texts are discarded, and then it
  // releases the listener.
  ASSERT_TRUE(testing::waitForListenerReleases());

  // The conversation file holds the turn's end.
  std::ifstream file(store.path() / (id + ".jsonl"));
  // Keeps the last finished turn in the file. If there is none, `last` stays empty and the check
  // below fails. The file is read only after the listener's release, when the turn has ended.
  std::string line, last;
  while (std::getline(file, line)) {
    if (line.find(R"("type":"turn_finished")") != std::string::npos) last = line;
  }
  EXPECT_NE(last.find(R"("result":{"type":"user_interrupted"})"), std::string::npos) << last;
}

TEST_F(AgentProcess, ASessionsConfigurationReplacesTheManagersWhole) {
  testing::TemporaryFolder store("agent-store");
  // Has tools and a mode, so anything of it that leaked into a session with its own configuration
  // would show on the command line.
  const PermissionConfig managerDefault{{"Read"}, {"Read"}, {}, "plan"};
  // `present` and `absent` are compared with whole arguments, not parts of them. The last case
  // leaves the lists and mode of the session empty: "plan" and the tool flags must then be gone,
  // which rules out a merge field by field.
  struct Case {
    const char* name;
    std::optional<PermissionConfig> managerConfig;
    std::optional<PermissionConfig> sessionConfig;
    Types present;
    Types absent;
  } cases[] = {
      // "{}": the library's default, empty lists and the mode that never asks.
      {"neither",
       std::nullopt,
       std::nullopt,
       {"bypassPermissions"},
       {"--tools", "--allowedTools", "--disallowedTools"}},
      {"the manager's", managerDefault, std::nullopt, {"--tools", "--allowedTools", "plan"}, {"--disallowedTools"}},
      {"the session's, whole",
       managerDefault,
       PermissionConfig{{}, {}, {"Bash"}, std::nullopt},
       {"--disallowedTools"},
       {"--tools", "--allowedTools", "plan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationManager conversations(store.path(), ClaudeExecutable::path(testing::mockClaude()), c.managerConfig);
    auto session = conversations.createSession(folder_.path().string(), c.sessionConfig);
    // Reading the turn to its end makes sure the agent has started, and so has written its record,
    // before the arguments are read.
    ASSERT_TRUE(drain(session->sendEvents("@echo x")).back().as<TurnEvent::TurnFinished>()->result.isOk());
    const auto args = recordedArguments();
    const auto line = nlohmann::json(args).dump();
    for (const auto& p : c.present) EXPECT_NE(std::find(args.begin(), args.end(), p), args.end()) << p << " " << line;
    for (const auto& a : c.absent) EXPECT_EQ(std::find(args.begin(), args.end(), a), args.end()) << a << " " << line;
  }
}

}  // namespace
}  // namespace murmelo::garrul
