#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "conversation/conversation_support.hpp"
#include "garrul/core/manager/conversation_manager.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/rt/task.hpp"

using namespace conversation_test;
using namespace std::chrono_literals;
using garrul::core::input::SessionInput;
using garrul::core::manager::ConversationManager;
using garrul::core::manager::ManagerConfig;
using garrul::core::session::SessionConfig;
namespace rt = garrul::core::rt;

namespace {

struct ManagerFixture {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::unique_ptr<ConversationManager> manager;

  explicit ManagerFixture(std::size_t cap = 8) {
    ManagerConfig config;
    config.store_dir = dir.path();
    config.batch_window = 0ms;
    config.max_live_conversations = cap;
    manager = std::make_unique<ConversationManager>(provider, config);
  }
  ConversationManager::SessionResult create(SessionConfig c = {}) {
    return rt::block_on(manager->create(std::move(c)));
  }
  ConversationManager::SessionResult resume(events::SessionId id) { return rt::block_on(manager->resume(id)); }
  std::string destroy(events::SessionId id) {
    auto r = rt::block_on(manager->destroy(id));
    return r ? "ok" : r.error().to_string();
  }
};

std::string next_update(rt::BroadcastReceiver<events::ManagerUpdate>& rx) {
  auto got = rt::block_on([](rt::BroadcastReceiver<events::ManagerUpdate>& r) -> rt::Task<std::string> {
    auto v = co_await r.recv();
    if (auto* u = std::get_if<events::ManagerUpdate>(&v)) co_return u->to_json();
    co_return std::get<rt::RecvError>(v).text();
  }(rx));
  return got;
}

std::string update(const char* type, const events::SessionId& id) {
  return std::string(R"({"type":")") + type + R"(","session_id":")" + id.to_string() + "\"}";
}

}  // namespace

TEST(ConversationManager, LimitsLiveConversations) {
  ManagerFixture f;
  std::vector<events::SessionId> ids;
  for (int i = 0; i < 8; ++i) {
    auto s = f.create();
    ASSERT_TRUE(s) << i;
    ids.push_back(rt::block_on((*s)->snapshot()).id);
  }
  auto ninth = f.create();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().to_string(), "too many live conversations");
  // Full: even a duplicate id reports Capacity; a live id still resumes, to the same object.
  SessionConfig dup;
  dup.id = ids[0];
  EXPECT_EQ(f.create(dup).error().kind(), core::error::ManagerError::Kind::Capacity);
  auto again = f.resume(ids[3]);
  ASSERT_TRUE(again);
  auto again2 = f.resume(ids[3]);
  EXPECT_EQ(again->get(), again2->get());

  EXPECT_EQ(f.destroy(ids[0]), "ok");
  EXPECT_TRUE(f.create());
  EXPECT_EQ(f.destroy(events::SessionId::create()), "conversation not found");
}

TEST(ConversationManager, AnnouncesChangesAndSendsNothingOnFailure) {
  ManagerFixture f;
  auto rx = f.manager->updates();
  SessionConfig config;
  config.store_dir = "/nonexistent/ignored";
  auto s = f.create(config);
  ASSERT_TRUE(s);
  EXPECT_EQ(next_update(rx), update("created", config.id));
  // The session writes into the manager's folder, not its own.
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / (config.id.to_string() + ".jsonl")));

  EXPECT_EQ(f.create(config).error().to_string(), "a session with that id already exists");
  EXPECT_EQ(f.destroy(events::SessionId::create()), "conversation not found");

  auto r = std::make_shared<Recorder>();
  (void)rt::block_on((*s)->send(SessionInput::parse("/model sonnet").value(), r));
  EXPECT_EQ(next_update(rx), update("changed", config.id));  // model_changed; the finish sends none
  EXPECT_EQ(f.destroy(config.id), "ok");
  EXPECT_EQ(next_update(rx), update("destroyed", config.id));
}

TEST(ConversationManager, ResumesFromTheConversationFile) {
  ManagerFixture f;
  SessionConfig config;
  config.title = "Kept";
  auto s = f.create(config);
  ASSERT_TRUE(s);
  auto r = std::make_shared<Recorder>();
  (void)rt::block_on((*s)->send(SessionInput::parse("/effort low").value(), r));
  ASSERT_EQ(f.destroy(config.id), "ok");

  auto rx = f.manager->updates();
  auto resumed = f.resume(config.id);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_NE(resumed->get(), s->get());
  EXPECT_EQ(next_update(rx), update("created", config.id));
  auto snap = rt::block_on((*resumed)->snapshot());
  EXPECT_EQ(snap.title, "Kept");
  EXPECT_EQ(snap.effort.claude, core::model::ClaudeEffort::Low);
  EXPECT_EQ(rt::block_on((*resumed)->next_seq()), 3u);
}

TEST(ConversationManager, ResumeFailuresLeaveNothingLive) {
  ManagerFixture f(1);
  const auto absent = events::SessionId::create();
  auto missing = f.resume(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "persistence error: io error: No such file or directory (os error 2): " +
                                             (f.dir.path() / (absent.to_string() + ".jsonl")).string());

  const auto id = events::SessionId::create();
  std::filesystem::create_directories(f.dir.path());
  std::ofstream(f.dir.path() / (id.to_string() + ".jsonl")) << "{not json}\n";
  auto corrupt = f.resume(id);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().to_string().rfind("persistence error: json error: key must be a string", 0), 0u)
      << corrupt.error().to_string();
  EXPECT_EQ(corrupt.error().debug_string().rfind("Persistence(\"json error: key must be a string", 0), 0u)
      << corrupt.error().debug_string();
  // Nothing became live: the one slot is still free.
  EXPECT_TRUE(f.create());
}

// A conversation file copied or renamed to another id is resumed as that id: its events go into
// the file it was found in, never into the file its opening line names.
TEST(ConversationManager, ResumesACopiedOrRenamedFileUnderTheIdAskedFor) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "copied");
    ManagerFixture f;
    SessionConfig config;
    config.title = "Original";
    auto original = f.create(config);
    ASSERT_TRUE(original);
    auto r = std::make_shared<Recorder>();
    (void)rt::block_on((*original)->send(SessionInput::parse("/effort low").value(), r));
    ASSERT_EQ(f.destroy(config.id), "ok");
    original->reset();

    const auto file_of = [&](const events::SessionId& id) { return f.dir.path() / (id.to_string() + ".jsonl"); };
    const auto other = events::SessionId::create();
    if (rename) {
      std::filesystem::rename(file_of(config.id), file_of(other));
    } else {
      std::filesystem::copy_file(file_of(config.id), file_of(other));
    }
    const auto original_size = rename ? 0 : std::filesystem::file_size(file_of(config.id));

    auto rx = f.manager->updates();
    auto resumed = f.resume(other);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(next_update(rx), update("created", other));
    auto snap = rt::block_on((*resumed)->snapshot());
    EXPECT_EQ(snap.id, other);
    EXPECT_EQ(snap.title, "Original");
    EXPECT_EQ((*resumed)->store_path(), file_of(other));

    const auto before = std::filesystem::file_size(file_of(other));
    (void)rt::block_on((*resumed)->send(SessionInput::parse("/model sonnet").value(), r));
    EXPECT_EQ(next_update(rx), update("changed", other));
    EXPECT_GT(std::filesystem::file_size(file_of(other)), before);
    if (rename) {
      EXPECT_FALSE(std::filesystem::exists(file_of(config.id)));
    } else {
      EXPECT_EQ(std::filesystem::file_size(file_of(config.id)), original_size);
    }
    // Resumed again, the file is the same conversation with the later change in it.
    ASSERT_EQ(f.destroy(other), "ok");
    auto again = f.resume(other);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(rt::block_on((*again)->snapshot()).model.claude, core::model::ClaudeModel::Sonnet);
  }
}

// A store folder that cannot hold the conversation fails the create with the store's error, and
// the failed create takes no slot.
TEST(ConversationManager, CreateFailsWhenTheStoreCannotHoldTheConversation) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  // The error names the folder that could not be made.
  const struct {
    const char* name;
    std::filesystem::path store;
    std::string error;
  } cases[] = {
      {"a file where the folder should be", file,
       "persistence error: io error: Not a directory (os error 20): " + file.string()},
      {"a folder below a file", file / "store",
       "persistence error: io error: Not a directory (os error 20): " + (file / "store").string()},
      {"a name too long", dir.path() / std::string(300, 'n'),
       "persistence error: io error: File name too long (os error 36): " +
           (dir.path() / std::string(300, 'n')).string()},
  };
  for (const auto& c : cases) {
    ManagerConfig config;
    config.store_dir = c.store;
    config.max_live_conversations = 1;
    ConversationManager manager(std::make_shared<ScriptedProvider>(), config);
    auto created = rt::block_on(manager.create({}));
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().to_string(), c.error) << c.name;
    // The one slot is still free: the second create meets the store, not the limit.
    auto held = rt::block_on(manager.create_held({}));
    ASSERT_FALSE(held) << c.name;
    EXPECT_EQ(held.error().to_string(), c.error) << c.name;
  }
}

// Sessions handed out held stay live while a hold lives. Once the last hold is gone and no turn of
// theirs runs, they leave the table by themselves and their provider lets go of them; a turn still
// running keeps them live, and a resume meanwhile gives the same session back.
TEST(ConversationManager, ReleasedSessionsLeaveTheTableAndTheirProvider) {
  TempDir dir;
  const auto q = events::QuestionId::create();
  auto provider = std::make_shared<ScriptedProvider>(
      std::vector<std::vector<ScriptedTurnEvent>>{{step(question(1, q)), step(finished(2))}});
  provider->hold_until_answered = true;
  ManagerConfig config;
  config.store_dir = dir.path();
  config.batch_window = 0ms;
  config.max_live_conversations = 2;
  ConversationManager manager(provider, config);
  auto rx = manager.updates();
  const auto create = [&] { return rt::block_on(manager.create_held({})); };

  auto first = create();
  auto second = create();
  ASSERT_TRUE(first && second);
  const auto first_id = rt::block_on((*first)->session()->snapshot()).id;
  const auto second_id = rt::block_on((*second)->session()->snapshot()).id;
  EXPECT_EQ(create().error().to_string(), "too many live conversations");

  // Released idle: it goes without waiting for the next create.
  first->reset();
  ASSERT_TRUE(provider->wait_released(1));
  EXPECT_EQ(provider->releases(), std::vector<events::SessionId>{first_id});
  EXPECT_EQ(next_update(rx), update("created", first_id));
  EXPECT_EQ(next_update(rx), update("created", second_id));
  EXPECT_EQ(next_update(rx), update("destroyed", first_id));

  // Resumed from its file and released again while a turn waits for an answer.
  auto again = rt::block_on(manager.resume_held(first_id));
  ASSERT_TRUE(again) << again.error().to_string();
  auto running = (*again)->session();
  auto turn = std::make_shared<Recorder>();
  (void)rt::block_on(running->send(SessionInput::text("ask"), turn));
  ASSERT_TRUE(turn->wait_for(1));
  again->reset();
  EXPECT_EQ(create().error().to_string(), "too many live conversations");
  auto back = rt::block_on(manager.resume_held(first_id));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)->session(), running);
  back->reset();
  EXPECT_EQ(provider->releases().size(), 1u);
  // The turn's end lets it go.
  auto answering = std::make_shared<Recorder>();
  (void)rt::block_on(running->answer_question(q, {{"Which?", "x"}}, answering));
  ASSERT_TRUE(turn->wait_finished());
  ASSERT_TRUE(provider->wait_released(2));
  EXPECT_EQ(provider->releases(), (std::vector<events::SessionId>{first_id, first_id}));

  auto third = create();
  ASSERT_TRUE(third) << third.error().to_string();
  const auto third_id = rt::block_on((*third)->session()->snapshot()).id;
  EXPECT_EQ(next_update(rx), update("created", first_id));
  for (std::string u = next_update(rx); u != update("destroyed", first_id); u = next_update(rx)) {
    EXPECT_EQ(u, update("changed", first_id));
  }
  EXPECT_EQ(next_update(rx), update("created", third_id));
  // Every event of the turn went into its file.
  third->reset();
  auto resumed = rt::block_on(manager.resume_held(first_id));
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_NE((*resumed)->session().get(), running.get());
  EXPECT_EQ(rt::block_on((*resumed)->session()->snapshot()).messages.size(), 2u);
  EXPECT_EQ(rt::block_on((*resumed)->session()->next_seq()), 5u);
}

// A conversation is resumed from its file with no turn running, whatever state the file left it
// in: a file cut inside a turn (its host died), or a turn that ended without its idle state (as
// files of older versions may hold), does not make it claim one.
TEST(ConversationManager, AResumedConversationClaimsNoTurn) {
  const auto message = events::MessageId::create();
  const struct {
    const char* name;
    std::vector<TurnEvent> events;
    std::size_t messages;
  } cases[] = {
      {"cut while the answer streams",
       {state(1, events::SessionState::Streaming), appended(2, message), text(3, message, "Hal")},
       1},
      {"cut while a question waits",
       {state(1, events::SessionState::Streaming), question(2, events::QuestionId::create()),
        state(3, events::SessionState::AwaitingUserQuestion)},
       1},
      {"cut while a permission waits",
       {state(1, events::SessionState::Streaming),
        permission_request(2, core::permission::PermissionRequestId::create()),
        state(3, events::SessionState::AwaitingTool)},
       0},
      {"interrupted without the idle state",
       {state(1, events::SessionState::Streaming), appended(2, message), text(3, message, "Hal"),
        finished(4, events::TurnResult::user_interrupted())},
       1},
      {"ended as every turn ends now",
       {state(1, events::SessionState::Streaming), appended(2, message), text(3, message, "Hal"),
        state(4, events::SessionState::Idle), finished(5)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    SessionConfig config;
    ASSERT_TRUE(f.create(config));
    ASSERT_EQ(f.destroy(config.id), "ok");
    core::persistence::JsonlStore store(f.dir.path() / core::persistence::conversation_file_name(config.id));
    for (const auto& e : c.events) ASSERT_TRUE(store.append(e));

    auto resumed = f.resume(config.id);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    const auto snap = rt::block_on((*resumed)->snapshot());
    EXPECT_EQ(snap.state, events::SessionState::Idle);
    EXPECT_EQ(snap.messages.size(), c.messages);
    EXPECT_EQ(rt::block_on((*resumed)->next_seq()), c.events.size() + 1);
  }
}
