#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.hpp"
#include "conversation/conversation_support.hpp"
#include "conversation/owner_only.hpp"
#include "garrul/core/ephemeral/ephemeral_manager.hpp"
#include "garrul/core/log/log.hpp"
#include "garrul/core/rt/task.hpp"
#include "support/eventually.hpp"

using namespace conversation_test;
using namespace std::chrono_literals;
using garrul::core::ephemeral::EphemeralManager;
using garrul::core::ephemeral::EphemeralManagerConfig;
using garrul::core::input::SessionInput;
using garrul_test::eventually;
namespace rt = garrul::core::rt;
namespace fs = std::filesystem;

namespace {

using Scripts = std::vector<std::vector<ScriptedTurnEvent>>;

// What the manager warned of so far.
std::vector<std::string> ephemeral_warnings(const agent_test::LogCapture& log) {
  std::vector<std::string> warnings;
  for (const auto& record : log.records()) {
    if (record.level == core::log::Level::Warn && record.category == "ephemeral") warnings.push_back(record.message);
  }
  return warnings;
}

struct Fixture {
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<EphemeralManager> manager;

  explicit Fixture(Scripts scripts) : provider(std::make_shared<ScriptedProvider>(std::move(scripts))) {
    EphemeralManagerConfig config;
    config.batch_window = 0ms;
    auto made = EphemeralManager::create(provider, config);
    EXPECT_TRUE(made);
    manager = *made;
  }
  // The manager goes once its last clearing turn is done; wait for that, so that no test leaves
  // its folders behind.
  ~Fixture() {
    if (!manager) return;
    const auto cwd = manager->cwd_dir();
    manager.reset();
    eventually([&cwd] { return !fs::exists(cwd); });
  }
  std::pair<std::shared_ptr<Recorder>, core::turn::TurnHandle> send(const std::string& text) {
    auto r = std::make_shared<Recorder>();
    auto handle = rt::block_on(manager->send(SessionInput::parse(text).value(), r));
    return {r, handle};
  }
  // The texts the provider was asked to run, slash commands as "/name".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : provider->requests()) {
      if (const auto* t = std::get_if<SessionInput::Text>(&r.input.value)) out.push_back(t->text);
      if (const auto* c = std::get_if<SessionInput::SlashCommand>(&r.input.value)) out.push_back("/" + c->name);
    }
    return out;
  }
  // Waits until the provider has been asked for `n` turns.
  bool wait_requests(std::size_t n) const {
    return eventually([&] { return provider->requests().size() >= n; });
  }
};

std::vector<ScriptedTurnEvent> streaming(events::MessageId m, const std::string& t,
                                         std::chrono::milliseconds delay = 0ms) {
  return {step(appended(1, m)), step(text(2, m, t), delay), step(finished(3))};
}

std::size_t count_in_file(const fs::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Once the clearing turn after a request has ended, the file is cut back to the conversation's
// opening line: wait for that.
bool wait_restarted(const fs::path& file) {
  return eventually([&] {
    const std::string text = file_text(file);
    return text.starts_with(R"({"v":1,)") && text.find(R"("event":{"type":"session_opened")") != std::string::npos &&
           std::count(text.begin(), text.end(), '\n') == 1;
  });
}

}  // namespace

TEST(EphemeralManager, MakesAndRemovesItsTwoFolders) {
  fs::path cwd, store;
  {
    Fixture f({});
    cwd = f.manager->cwd_dir();
    store = f.manager->store_dir();
    EXPECT_TRUE(fs::is_directory(cwd));
    EXPECT_TRUE(fs::is_directory(store));
    const std::string c = cwd.filename().string(), s = store.filename().string();
    EXPECT_EQ(c.rfind("garrul-ephemeral-cwd-", 0), 0u);
    EXPECT_EQ(c.size(), std::string("garrul-ephemeral-cwd-").size() + 6);
    EXPECT_EQ(s.rfind("garrul-ephemeral-store-", 0), 0u);
    EXPECT_EQ(s.size(), std::string("garrul-ephemeral-store-").size() + 6);
    auto snap = rt::block_on(f.manager->snapshot());
    EXPECT_EQ(snap.cwd, cwd.string());
    EXPECT_EQ(snap.title, "Ephemeral");
    EXPECT_EQ(fs::path(f.manager->session()->store_path()).parent_path(), store);
  }
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_FALSE(fs::exists(store));
}

// The folders hold the agent's answers and the conversation file the person's words: theirs
// alone, whatever the umask.
TEST(EphemeralManager, ItsFoldersAndConversationAreTheOwnersAlone) {
  using owner_only_test::mode_of;
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 002");
    const owner_only_test::ScopedUmask umask(mask);
    Fixture f({});
    EXPECT_EQ(mode_of(f.manager->cwd_dir()), "0700");
    EXPECT_EQ(mode_of(f.manager->store_dir()), "0700");
    EXPECT_EQ(mode_of(f.manager->session()->store_path()), "0600");
  }
}

TEST(EphemeralManager, RunsRequestsOneAfterAnotherEachFollowedByAClear) {
  const auto a = events::MessageId::create(), b = events::MessageId::create();
  Fixture f({streaming(a, "first", 100ms), {}, streaming(b, "second"), {}});
  const auto caller = std::this_thread::get_id();
  auto [r1, h1] = f.send("one");
  auto [r2, h2] = f.send("two");
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(r2->wait_finished()) << ::testing::PrintToString(f.requests()) << ::testing::PrintToString(r1->tags())
                                   << ::testing::PrintToString(r2->tags());
  ASSERT_TRUE(f.wait_requests(4));
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"one", "/clear", "two", "/clear"}));
  // Listeners see their own request only, never the clearing turns.
  EXPECT_EQ(r1->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
  EXPECT_EQ(r2->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
  for (const auto& r : {r1, r2}) {
    for (auto id : r->threads()) EXPECT_NE(id, caller);
  }
  // Nothing of either stays in the conversation file once the last clearing turn has ended.
  EXPECT_TRUE(wait_restarted(f.manager->session()->store_path())) << file_text(f.manager->session()->store_path());
}

// A listener goes as soon as its request has ended, not after the clearing turn: the program may
// be waiting for it. A manager the program has let go of is cleared only for a request that still
// waits, not after its last one.
TEST(EphemeralManager, AListenerGoesWithItsRequestAndAnAbandonedManagerIsNotClearedAfterItsLast) {
  const auto a = events::MessageId::create(), b = events::MessageId::create();
  Fixture f({streaming(a, "first"), {step(finished(1), 2000ms)}, streaming(b, "second"), {}});
  auto [r1, h1] = f.send("one");
  auto [r2, h2] = f.send("two");
  f.manager->abandon();
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(f.wait_requests(2));
  EXPECT_EQ(r1.use_count(), 1) << "held while the clearing turn runs";
  ASSERT_TRUE(r2->wait_finished());
  const auto cwd = f.manager->cwd_dir();
  f.manager.reset();
  EXPECT_TRUE(eventually([&cwd] { return !fs::exists(cwd); }));
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"one", "/clear", "two"}));
}

// A manager the program lets go of while the clearing turn after its last request runs ends that
// turn: nothing will use the conversation again, so the manager, and its folders with it, goes at
// once, not when the agent answers (never, for one that hangs). Quietly: no clear failed.
TEST(EphemeralManager, AnAbandonedManagerEndsTheClearingTurnThatRuns) {
  const agent_test::LogCapture log;
  const auto a = events::MessageId::create();
  Fixture f({streaming(a, "answer"), {step(finished(1), 60000ms)}});
  auto [r1, h1] = f.send("one");
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(f.wait_requests(2));
  const fs::path cwd = f.manager->cwd_dir(), store = f.manager->store_dir();
  const std::weak_ptr<const void> held = f.manager->lifetime();
  f.manager->abandon();
  f.manager.reset();
  EXPECT_TRUE(eventually([&held] { return held.expired(); })) << "still held by the clearing turn";
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(ephemeral_warnings(log), std::vector<std::string>{});
}

TEST(EphemeralManager, CancellingAWaitingRequestEndsItAlone) {
  const auto a = events::MessageId::create();
  Fixture f({streaming(a, "slow"), {}});
  f.provider->hold_after = "message_appended";  // the first request runs until the second is done
  auto [r1, h1] = f.send("one");
  auto [r2, h2] = f.send("two");
  h2.cancel();
  ASSERT_TRUE(r2->wait_finished());
  EXPECT_EQ(r2->json(),
            (std::vector<std::string>{R"({"type":"turn_finished","seq":0,"result":{"type":"user_interrupted"}})"}));
  // Held after its first event until released: still running.
  ASSERT_TRUE(r1->wait_for(1));
  EXPECT_EQ(r1->tags(), std::vector<std::string>{"message_appended"}) << "the first request was still running";
  f.provider->release.cancel();
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(f.wait_requests(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"one", "/clear"}));
  EXPECT_EQ(count_in_file(f.manager->session()->store_path(), "user_interrupted"), 0u);
}

TEST(EphemeralManager, CancellingARunningRequestInterruptsItsTurn) {
  const auto a = events::MessageId::create(), b = events::MessageId::create();
  Fixture f({streaming(a, "never", 120s), {}, streaming(b, "after"), {}});
  auto [r1, h1] = f.send("one");
  ASSERT_TRUE(r1->wait_for(1));
  h1.cancel();
  ASSERT_TRUE(r1->wait_finished());
  EXPECT_EQ(r1->json().back(), R"({"type":"turn_finished","seq":2,"result":{"type":"user_interrupted"}})");
  auto [r2, h2] = f.send("two");
  ASSERT_TRUE(r2->wait_finished());
  EXPECT_EQ(r2->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
  ASSERT_TRUE(f.wait_requests(4));
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"one", "/clear", "two", "/clear"}));
}

TEST(EphemeralManager, ModelCommandsAreLocalAndOtherCommandsAreCleared) {
  Fixture f({{}, {}});
  auto [r1, h1] = f.send("/model sonnet");
  ASSERT_TRUE(r1->wait_finished());
  EXPECT_EQ(r1->tags(), (std::vector<std::string>{"model_changed", "turn_finished"}));
  EXPECT_EQ(r1->json().back(), R"({"type":"turn_finished","seq":2,"result":{"type":"ok"}})");
  auto [r2, h2] = f.send("/compact now");
  ASSERT_TRUE(r2->wait_finished());
  ASSERT_TRUE(f.wait_requests(2));
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"/compact", "/clear"}));
  EXPECT_EQ(f.provider->requests()[0].model.claude, core::model::ClaudeModel::Sonnet);
}

TEST(EphemeralManager, AClearThatFailsKeepsTheAgentSessionAndIsLogged) {
  const agent_test::LogCapture log;
  const auto session_update = [](const char* id) { return step(TurnEvent{TurnEvent::ProviderSessionUpdated{1, id}}); };
  Fixture f({{session_update("kept")},
             {step(finished(1, events::TurnResult::failed(core::error::SessionError::provider("boom"))))},
             {session_update("dropped")},
             {}});
  auto [r1, h1] = f.send("one");
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(f.wait_requests(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rt::block_on(f.manager->snapshot()).provider_session_id, "kept");
  EXPECT_EQ(ephemeral_warnings(log), (std::vector<std::string>{"post-turn /clear failed: provider error: boom"}));
  // The next request still carries the uncleared agent session; a clear that succeeds forgets it.
  auto [r2, h2] = f.send("two");
  ASSERT_TRUE(r2->wait_finished());
  ASSERT_TRUE(f.wait_requests(4));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.provider->requests()[2].provider_session_id, "kept");
  EXPECT_EQ(rt::block_on(f.manager->snapshot()).provider_session_id, std::nullopt);
}

TEST(EphemeralManager, SnapshotAndAnswersDoNotWaitForTheRunningRequest) {
  const auto m = events::MessageId::create();
  const auto q = events::QuestionId::create();
  Fixture f({{step(appended(1, m)), step(text(2, m, "partial")), step(question(3, q)), step(text(4, m, " rest")),
              step(finished(5))},
             {}});
  f.provider->hold_after = "question_asked";
  auto [r1, h1] = f.send("one");
  ASSERT_TRUE(r1->wait_for(3));
  // Both calls are made while the request is held: one that waited for it would never return.
  auto answering = std::make_shared<Recorder>();
  auto calls = std::async(std::launch::async, [&] {
    auto snap = rt::block_on(f.manager->snapshot());
    (void)rt::block_on(f.manager->answer_question(q, {{"Which?", "x"}}, answering));
    return snap;
  });
  const bool returned = calls.wait_for(30s) == std::future_status::ready;
  f.provider->release.cancel();
  ASSERT_TRUE(returned) << "the calls waited for the running request";
  EXPECT_EQ(calls.get().messages.at(0).content, "partial");
  EXPECT_EQ(f.provider->answers().size(), 1u);
  ASSERT_TRUE(r1->wait_finished());
  ASSERT_TRUE(answering->wait_finished());
}

namespace {
// A listener whose every emit fails, as the exported one does when the program reports a failure.
class FailingListener final : public core::turn::TurnSink {
 public:
  core::rt::Task<void> emit(TurnEvent) override {
    throw std::runtime_error("listener failed");
    co_return;
  }
};
}  // namespace

TEST(EphemeralManager, AListenerThatFailsOnItsCancelledRequestDoesNotStopTheQueue) {
  // A request cancelled right after send races the queue: either its watcher or the task that
  // runs the queue ends it. Neither may be stopped by the listener's failure.
  Fixture f({});
  for (int i = 0; i < 40; ++i) {
    auto handle = rt::block_on(f.manager->send(SessionInput::text("doomed"), std::make_shared<FailingListener>()));
    handle.cancel();
    auto [r, h] = f.send("next");
    ASSERT_TRUE(r->wait_finished()) << "request " << i << " never ran";
  }
}

// Nothing reads the private store back: when it stops taking events (a full disk), requests still
// end ok with their whole answer, local commands and answers too, and so does the clearing turn.
// A stored conversation's turn ends with the store's error instead (Session tests).
TEST(EphemeralManager, AStoreThatCannotBeWrittenDoesNotFailItsRequests) {
  const agent_test::LogCapture log;
  const auto m = events::MessageId::create();
  const auto q = events::QuestionId::create();
  Fixture f({{step(question(1, q)), step(finished(2))}, {}, streaming(m, "the whole answer"), {}});
  f.provider->hold_after = "question_asked";
  auto [asking, h1] = f.send("ask");
  ASSERT_TRUE(asking->wait_for(1));
  const fs::path file = f.manager->session()->store_path();
  ASSERT_TRUE(eventually([&] { return count_in_file(file, "question_asked") == 1; }));
  const auto stored = fs::file_size(file);
  {
    FullDisk full(stored);
    // Answered while the turn that asked still runs: the answer's events join it.
    auto answering = std::make_shared<Recorder>();
    (void)rt::block_on(f.manager->answer_question(q, {{"Which?", "x"}}, answering));
    f.provider->release.cancel();
    ASSERT_TRUE(answering->wait_finished());
    EXPECT_EQ(result_of(answering->events().back()), R"({"type":"ok"})");
    ASSERT_TRUE(asking->wait_finished());
    ASSERT_TRUE(f.wait_requests(2));

    auto [r, h2] = f.send("hello");
    ASSERT_TRUE(r->wait_finished());
    EXPECT_EQ(r->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
    EXPECT_NE(r->json()[1].find(R"("delta":{"type":"text","text":"the whole answer"})"), std::string::npos)
        << r->json()[1];
    EXPECT_EQ(result_of(r->events().back()), R"({"type":"ok"})");
    ASSERT_TRUE(f.wait_requests(4));

    auto [local, h3] = f.send("/model sonnet");
    ASSERT_TRUE(local->wait_finished());
    EXPECT_EQ(result_of(local->events().back()), R"({"type":"ok"})");
    EXPECT_LE(fs::file_size(file), stored);
  }
  EXPECT_EQ(ephemeral_warnings(log), std::vector<std::string>{}) << "the clearing turn failed";
}

// A temporary folder that cannot be made fails the manager with the system's text and the folder.
TEST(EphemeralManager, AFolderThatCannotBeMadeIsNamed) {
  TempDir dir;
  fs::create_directories(dir.path());
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  const struct {
    const char* name;
    fs::path tmpdir;
    std::string error;
  } cases[] = {
      {"a temporary folder that is a file", file,
       "Persistence(\"Not a directory (os error 20): " + file.string() + "\")"},
      {"a temporary folder that holds no folders", "/proc",
       "Persistence(\"No such file or directory (os error 2): /proc/garrul-ephemeral-cwd-XXXXXX\")"},
  };
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto made = EphemeralManager::create(std::make_shared<ScriptedProvider>(), EphemeralManagerConfig{});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().debug_string(), c.error);
  }
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Once a request's clearing turn has ended, nothing of it stays: neither its words in the
// conversation file, which holds the conversation's opening line again (with the model a command
// chose), nor its messages. A question it left unanswered can still be answered until the next
// request has ended, then goes too. A manager kept for many requests keeps no more than after its
// first.
TEST(EphemeralManager, NothingOfAFinishedRequestStays) {
  constexpr int kRequests = 12;
  Scripts scripts;
  const auto answered = events::QuestionId::create(), unanswered = events::QuestionId::create();
  for (int i = 0; i < kRequests; ++i) {
    const auto m = events::MessageId::create();
    // Answers of every length, streamed in pieces; the first two ask a question each.
    std::vector<ScriptedTurnEvent> answer{step(appended(1, m))};
    if (i < 2) answer.push_back(step(question(2, i == 0 ? answered : unanswered, "Which words-" + std::to_string(i))));
    for (int piece = 0; piece <= i; ++piece) answer.push_back(step(text(3, m, "words-" + std::to_string(i) + " ")));
    answer.push_back(step(finished(4)));
    scripts.push_back(std::move(answer));
    scripts.push_back({});
  }
  Fixture f(std::move(scripts));
  const fs::path file = f.manager->session()->store_path();
  auto [model, h0] = f.send("/model sonnet");
  ASSERT_TRUE(model->wait_finished());
  const auto answer = [&](events::QuestionId q) {
    auto r = std::make_shared<Recorder>();
    (void)rt::block_on(f.manager->answer_question(q, {{"Which?", "x"}}, r));
    EXPECT_TRUE(r->wait_finished());
    return r;
  };

  std::uintmax_t first_size = 0;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    auto [r, h] = f.send("dictated-" + std::to_string(i));
    ASSERT_TRUE(r->wait_finished());
    ASSERT_TRUE(f.wait_requests(2 * static_cast<std::size_t>(i) + 2));
    ASSERT_TRUE(wait_restarted(file)) << file_text(file);
    const std::string text = file_text(file);
    EXPECT_EQ(text.find("words-"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("model":{"provider":"claude","model":"sonnet"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("messages":[])"), std::string::npos) << text;
    EXPECT_EQ(rt::block_on(f.manager->snapshot()).messages.size(), 0u);
    if (i == 0) {
      first_size = fs::file_size(file);
      // Its request has ended: the answer is taken as the conversation's own, as for any turn.
      const auto r0 = answer(answered);
      EXPECT_EQ(r0->tags(), (std::vector<std::string>{"question_answered", "state_changed", "turn_finished"}));
      EXPECT_EQ(result_of(r0->events().back()), R"({"type":"ok"})");
    } else {
      EXPECT_EQ(fs::file_size(file), first_size);
    }
  }
  // The second request's question went with the request after it.
  const auto late = answer(unanswered);
  EXPECT_EQ(late->tags(), std::vector<std::string>{"turn_finished"});
  EXPECT_NE(result_of(late->events().back()).find("not_running"), std::string::npos);
  // Numbers go on across requests: the next event is numbered after every earlier one.
  EXPECT_GT(late->events().back().seq().value_or(0), static_cast<std::uint64_t>(4 * kRequests));
}
