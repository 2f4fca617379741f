/*
 * Runs a Session against a ScriptedProvider and compares what listeners receive, what the
 * conversation file holds and what the snapshot reports. The session gives events its own numbers,
 * applies them to its state, appends them to the file and forwards them to the listeners of the
 * turn. Model and effort commands are answered without a provider turn, and answers to questions
 * or permission requests either join the running turn or are finished by the session itself. Later
 * tests cover sessions that are dropped, resumed, share one file or meet a store that refuses
 * writes. Most of them depend on holding a scripted turn at a known point before the next call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "conversation/conversation_support.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/session/session.hpp"

using namespace conversation_test;
using namespace std::chrono_literals;
using garrul::core::input::SessionInput;
using garrul::core::session::Session;
using garrul::core::session::SessionConfig;
namespace model = garrul::core::model;
namespace permission = garrul::core::permission;
namespace persistence = garrul::core::persistence;
namespace rt = garrul::core::rt;

namespace {

// "<tag> <seq>" of every line of a conversation file.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty list. A line that does not parse is kept with a
  // "bad: " prefix, so a comparison fails and shows its text instead of passing over it.
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto p = persistence::PersistedEvent::from_json(line);
    out.push_back(p ? std::string(p->event.tag()) + " " + std::to_string(p->seq) : "bad: " + line);
  }
  return out;
}

// "<tag> <seq>" of recorded events.
std::vector<std::string> tagged(const Recorder& r) {
  std::vector<std::string> out;
  // An event without a number shows as 0, which is also the number session_opened has in the file;
  // turn events of a new session start at 1.
  for (const auto& e : r.events()) out.push_back(std::string(e.tag()) + " " + std::to_string(e.seq().value_or(0)));
  return out;
}

// One session in a directory of its own, with one inner script per provider turn, used in the
// order the turns are sent. The directory is declared first and so destroyed last, after the
// fixture has let go of its session and provider.
struct SessionFixture {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<Session> session;

  explicit SessionFixture(std::vector<std::vector<ScriptedTurnEvent>> scripts = {},
                          std::chrono::milliseconds window = 0ms)
      : provider(std::make_shared<ScriptedProvider>(std::move(scripts))) {
    SessionConfig config;
    config.store_dir = dir.path();
    config.batch_window = window;
    session = Session::create(provider, config);
  }

  // Returns once the session has taken the input, which for a provider turn can be before its
  // events arrive: callers then wait on the recorder. A local command's events are already
  // recorded on return. The text must parse, since the result is used unchecked.
  std::shared_ptr<Recorder> send(const std::string& text) {
    auto r = std::make_shared<Recorder>();
    (void)rt::block_on(session->send(SessionInput::parse(text).value(), r));
    return r;
  }
  core::session::SessionSnapshot snapshot() { return rt::block_on(session->snapshot()); }
};

}  // namespace

TEST(Session, NumbersAppliesAndWritesEveryTurnEvent) {
  const auto m = events::MessageId::create();
  SessionFixture f({{step(appended(10, m)), step(text(11, m, "Hel")), step(text(12, m, "lo")), step(finished(13))}});
  // Creating the session already writes the opening line under number 0, before any turn.
  EXPECT_EQ(file_lines(f.session->store_path()), (std::vector<std::string>{"session_opened 0"}));

  auto r = f.send("hello");
  ASSERT_TRUE(r->wait_finished());
  // The provider's own numbers are replaced by the session's, starting at 1.
  EXPECT_EQ(tagged(*r), (std::vector<std::string>{"message_appended 1", "message_updated 2", "message_updated 3",
                                                  "turn_finished 4"}));
  EXPECT_EQ(file_lines(f.session->store_path()),
            (std::vector<std::string>{"session_opened 0", "message_appended 1", "message_updated 2",
                                      "message_updated 3", "turn_finished 4"}));
  // Both text events carry the id of the appended message, so "Hel" and "lo" join into one message
  // instead of making two.
  auto s = f.snapshot();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].content, "Hello");
  // The last number used was 4, for the finish, so the next is 5.
  EXPECT_EQ(rt::block_on(f.session->next_seq()), 5u);

  // The request carries the conversation's settings.
  const auto req = f.provider->requests().at(0);
  EXPECT_EQ(req.session_id, s.id);
  EXPECT_EQ(req.input, SessionInput::text("hello"));
  // No model was configured, so the request shows the default one.
  EXPECT_EQ(req.model, model::Model::Claude(model::ClaudeModel::Opus47LongContext));
  EXPECT_EQ(req.permission_config, permission::PermissionConfig::defaults());
  EXPECT_EQ(f.session->store_session_id(), s.id);
}

TEST(Session, ModelAndEffortCommandsAreAnsweredLocally) {
  // The one empty script is for "go", the only input below that reaches the provider. An empty
  // script still ends in a turn_finished.
  SessionFixture f(std::vector<std::vector<ScriptedTurnEvent>>(1));
  // The current model: no reset.
  auto same = f.send("/model opus 4.7 1m");
  // Choosing the model already in use is still announced and numbered like a real change; what it
  // spares is the provider reset.
  EXPECT_EQ(tagged(*same), (std::vector<std::string>{"model_changed 1", "turn_finished 2"}));
  EXPECT_EQ(result_of(same->events()[1]), R"({"type":"ok"})");
  EXPECT_TRUE(f.provider->resets().empty());
  // Another model: reset before the finish, and the next turn uses it.
  auto other = f.send("/model sonnet");
  EXPECT_EQ(tagged(*other), (std::vector<std::string>{"model_changed 3", "turn_finished 4"}));
  EXPECT_EQ(f.provider->resets().size(), 1u);
  auto effort = f.send("/effort low");
  EXPECT_EQ(tagged(*effort), (std::vector<std::string>{"effort_changed 5", "turn_finished 6"}));
  // A changed effort resets the provider just as a changed model does, which makes this the second
  // reset.
  EXPECT_EQ(f.provider->resets().size(), 2u);
  EXPECT_EQ(f.snapshot().state, events::SessionState::Idle);

  auto turn = f.send("go");
  ASSERT_TRUE(turn->wait_finished());
  // The three commands made no request, so "go" is the provider's first one, and it carries the
  // settings they left behind.
  const auto req = f.provider->requests().at(0);
  EXPECT_EQ(req.model, model::Model::Claude(model::ClaudeModel::Sonnet));
  EXPECT_EQ(req.effort, model::ReasoningEffort::Claude(model::ClaudeEffort::Low));
  // One opening line, two lines for each of the three commands, and the finish of "go": 1 + 6 + 1
  // = 8.
  EXPECT_EQ(file_lines(f.session->store_path()).size(), 8u);
}

TEST(Session, AnswersWithoutAPendingRequestFinishWithNotRunning) {
  // No turn was ever sent, so neither of the two ids can match a pending request.
  SessionFixture f;
  const auto before = f.snapshot();
  auto r = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(events::QuestionId::create(), {{"q", "a"}}, r));
  (void)rt::block_on(f.session->answer_permission(permission::PermissionRequestId::create(),
                                                  permission::PermissionDecision::allow(), r));
  ASSERT_EQ(tagged(*r), (std::vector<std::string>{"turn_finished 1", "turn_finished 2"}));
  EXPECT_EQ(result_of(r->events()[0]), R"({"type":"error","error":{"type":"not_running"}})");
  // The two failed answers take numbers 1 and 2 and are written to the file, yet leave the
  // conversation's visible state as it was.
  EXPECT_EQ(f.snapshot(), before);
  // The opening line and one finish for each answer.
  EXPECT_EQ(file_lines(f.session->store_path()).size(), 3u);
  EXPECT_TRUE(f.provider->answers().empty());
}

TEST(Session, AnswersAfterTheTurnEndedReturnTheConversationToIdle) {
  const auto q = events::QuestionId::create();
  const auto p = permission::PermissionRequestId::create();
  // Each turn asks for something and then ends without waiting, so the request outlives the turn
  // that made it.
  SessionFixture f({{step(question(1, q)), step(finished(2))}, {step(permission_request(1, p)), step(finished(2))}});

  ASSERT_TRUE(f.send("ask")->wait_finished());
  // The finish does not clear the waiting state: the question stays pending and can still be
  // answered.
  EXPECT_EQ(f.snapshot().state, events::SessionState::AwaitingUserQuestion);
  auto r = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(q, {{"Which?", "this"}}, r));
  // The turn used 1 and 2. With no turn left to report an end, the session adds the return to idle
  // and a finish of its own for the answering caller.
  EXPECT_EQ(tagged(*r), (std::vector<std::string>{"question_answered 3", "state_changed 4", "turn_finished 5"}));
  EXPECT_EQ(f.snapshot().state, events::SessionState::Idle);
  // The turn that asked is over, so the answer is recorded in the conversation but not passed to
  // the provider.
  EXPECT_TRUE(f.provider->answers().empty());

  ASSERT_TRUE(f.send("permission")->wait_finished());
  EXPECT_EQ(f.snapshot().state, events::SessionState::AwaitingTool);
  auto r2 = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_permission(p, permission::PermissionDecision::deny("no"), r2));
  // The second turn took 6 and 7, so the denial starts at 8 and follows the same three steps as
  // the answered question.
  EXPECT_EQ(tagged(*r2), (std::vector<std::string>{"permission_responded 8", "state_changed 9", "turn_finished 10"}));
  EXPECT_EQ(f.snapshot().state, events::SessionState::Idle);
  EXPECT_TRUE(f.provider->decisions().empty());

  // Answered once, the request is no longer pending.
  auto again = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(q, {}, again));
  EXPECT_EQ(result_of(again->events().at(0)), R"({"type":"error","error":{"type":"not_running"}})");
}

TEST(Session, AnswerDuringTheTurnJoinsItsListeners) {
  const auto q = events::QuestionId::create();
  const auto m = events::MessageId::create();
  SessionFixture f({{step(question(1, q)), step(appended(2, m)), step(text(3, m, "done")), step(finished(4))}});
  // Makes the provider stop at the question until it is given an answer. Without this the turn
  // could end first, and the answer would take the path for ended turns instead.
  f.provider->hold_until_answered = true;
  auto first = f.send("ask");
  // The question has to have passed through the session before it is answered; an earlier answer
  // would find nothing pending and finish with not_running.
  ASSERT_TRUE(first->wait_for(1));
  auto answering = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(q, {{"Which?", "that"}}, answering));
  ASSERT_TRUE(first->wait_finished());
  ASSERT_TRUE(answering->wait_finished());
  // The answer's two events take 2 and 3, so the rest of the script, numbered 2 to 4 by the
  // provider, comes out as 4 to 6. There is one finish, the turn's own, and both listeners receive
  // it.
  EXPECT_EQ(tagged(*first), (std::vector<std::string>{"question_asked 1", "question_answered 2", "state_changed 3",
                                                      "message_appended 4", "message_updated 5", "turn_finished 6"}));
  // The caller receives only what came after it joined.
  EXPECT_EQ(tagged(*answering),
            (std::vector<std::string>{"question_answered 2", "state_changed 3", "message_appended 4",
                                      "message_updated 5", "turn_finished 6"}));
  // Unlike an answer to an ended turn, this one does reach the provider, and just once.
  ASSERT_EQ(f.provider->answers().size(), 1u);
  EXPECT_EQ(f.provider->answers()[0].at("Which?"), "that");
}

TEST(Session, AFailedAnswerReachesOnlyTheAnsweringListener) {
  const auto p = permission::PermissionRequestId::create();
  const auto m = events::MessageId::create();
  SessionFixture f({{step(permission_request(1, p)), step(appended(2, m)), step(finished(3))}});
  // The provider will refuse the answer, although the turn that asked is still running.
  f.provider->answer_error = core::error::SessionError::provider("child gone");
  // The turn goes on once the failed answer is done with.
  f.provider->hold_after = "permission_requested";
  auto first = f.send("run");
  ASSERT_TRUE(first->wait_for(1));
  auto answering = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_permission(p, permission::PermissionDecision::allow(), answering));
  // Let go only after the failed answer has returned, which fixes the numbering: its finish is 4
  // and the turn resumes at 5. Releasing earlier would let the two mix in either order.
  f.provider->release.cancel();
  ASSERT_TRUE(first->wait_finished());

  // The permission is recorded and the state changes before the provider is asked, so both events
  // are there even though delivery fails. The error then comes as a finish for this listener
  // alone.
  EXPECT_EQ(tagged(*answering),
            (std::vector<std::string>{"permission_responded 2", "state_changed 3", "turn_finished 4"}));
  EXPECT_EQ(result_of(answering->events().back()),
            R"({"type":"error","error":{"type":"provider","message":"child gone"}})");
  // The turn's own listener sees its turn go on to its real end.
  EXPECT_EQ(tagged(*first), (std::vector<std::string>{"permission_requested 1", "permission_responded 2",
                                                      "state_changed 3", "message_appended 5", "turn_finished 6"}));
  EXPECT_EQ(result_of(first->events().back()), R"({"type":"ok"})");
}

TEST(Session, ATurnsEndClearsOnlyItsOwnSink) {
  const auto q = events::QuestionId::create();
  // The first turn ends while the second, started later, still waits for its answer.
  SessionFixture f({{step(finished(1), 100ms)}, {step(question(1, q)), step(finished(2))}});
  f.provider->hold_until_answered = true;
  auto early = f.send("one");
  auto late = f.send("two");
  // From here on the second turn is the one an answer must be delivered to.
  ASSERT_TRUE(late->wait_for(1));
  // If this finish cleared whatever turn was current, and not just its own, the answer below would
  // find no running turn and the provider would receive nothing.
  ASSERT_TRUE(early->wait_finished());
  // A local command's finish does not end the running turn either.
  f.send("/effort high");

  auto answering = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(q, {{"Which?", "x"}}, answering));
  EXPECT_EQ(f.provider->answers().size(), 1u);  // delivered to the running turn
  ASSERT_TRUE(late->wait_finished());
  // Tags are compared without numbers, because the first turn's finish and the local command use
  // numbers in between. The command's effort_changed is missing here, as it went to its own
  // listener only.
  EXPECT_EQ(late->tags(),
            (std::vector<std::string>{"question_asked", "question_answered", "state_changed", "turn_finished"}));
}

TEST(Session, ADroppedSessionsSinkOnlyForwards) {
  const auto m = events::MessageId::create();
  auto r = std::make_shared<Recorder>();
  std::filesystem::path file;
  {
    // The first event is held back for 100ms so that the fixture, and the session with it, is gone
    // before anything arrives.
    SessionFixture f({{step(appended(7, m), 100ms), step(finished(8))}});
    (void)rt::block_on(f.session->send(SessionInput::text("x"), r));
    file = f.session->store_path();
  }
  ASSERT_TRUE(r->wait_finished());
  // With no session left to number them, the events keep the provider's own 7 and 8, and the
  // listener still gets its finish.
  EXPECT_EQ(tagged(*r), (std::vector<std::string>{"message_appended 7", "turn_finished 8"}));
}

// A session that goes without being released lets its provider go of the conversation, but only
// once the turn it still ran has ended.
TEST(Session, AGoneSessionIsReleasedOnceItsTurnHasEnded) {
  const auto q = events::QuestionId::create();
  SessionFixture f({{step(question(1, q)), step(finished(2))}});
  f.provider->hold_until_answered = true;
  // Taken now, because the session cannot be asked for it once it is gone.
  const auto id = f.snapshot().id;
  auto r = f.send("ask");
  ASSERT_TRUE(r->wait_for(1));
  f.session.reset();
  // Dropping the last handle must not release the conversation yet, since its turn still waits for
  // an answer.
  EXPECT_TRUE(f.provider->releases().empty());
  // Nobody is left to answer but the provider itself.
  (void)rt::block_on(f.provider->answer_question(id, q, {}));
  ASSERT_TRUE(r->wait_finished());
  // The release may follow the finish by a moment, so it is waited for and not just read.
  ASSERT_TRUE(f.provider->wait_released(1));
  EXPECT_EQ(f.provider->releases(), std::vector<events::SessionId>{id});
}

TEST(Session, AResumedSessionContinuesItsFileAndNumbers) {
  TempDir dir;
  // Two empty scripts, one for the turn of each session; both sessions share this provider, so its
  // request list shows them side by side.
  auto provider = std::make_shared<ScriptedProvider>(std::vector<std::vector<ScriptedTurnEvent>>{{}, {}});
  SessionConfig config;
  config.store_dir = dir.path();
  config.batch_window = 0ms;
  // Set on the first session only, to see at the end whether it carries over to the resumed one.
  config.permissions.permission_mode = permission::PermissionMode::Plan;
  auto first = Session::create(provider, config);
  auto r = std::make_shared<Recorder>();
  (void)rt::block_on(first->send(SessionInput::text("a"), r));
  ASSERT_TRUE(r->wait_finished());

  auto loaded = persistence::ConversationHistoryLoader(dir.path()).load_state(config.id);
  ASSERT_TRUE(loaded);
  // The file holds session_opened 0 and turn_finished 1, so counting goes on at 2.
  EXPECT_EQ(loaded->next_seq, 2u);
  auto resumed =
      Session::from_snapshot_with_updates(provider, dir.path(), loaded->snapshot, loaded->next_seq, 0ms, std::nullopt);
  auto r2 = std::make_shared<Recorder>();
  (void)rt::block_on(resumed->send(SessionInput::text("b"), r2));
  ASSERT_TRUE(r2->wait_finished());
  EXPECT_EQ(tagged(*r2), (std::vector<std::string>{"turn_finished 2"}));
  // Read through the first session's path: the resumed session appended to the same file and wrote
  // no second opening line.
  EXPECT_EQ(file_lines(first->store_path()),
            (std::vector<std::string>{"session_opened 0", "turn_finished 1", "turn_finished 2"}));
  // Permission settings are not taken up on resuming: the first request was sent in Plan mode, the
  // resumed session's request with the defaults.
  EXPECT_EQ(provider->requests().at(1).permission_config, permission::PermissionConfig::defaults());
  EXPECT_EQ(provider->requests().at(0).permission_config.permission_mode, permission::PermissionMode::Plan);
}

TEST(Session, RecordedEventsRaiseTheCounterAndUpdatesFollowWrites) {
  TempDir dir;
  auto updates = core::rt::make_broadcast<events::ManagerUpdate>(16);
  // Subscribed before the session exists, so that an update sent while it is being created would
  // be received as well.
  auto receiver = updates.subscribe();
  SessionConfig config;
  config.store_dir = dir.path();
  auto created = Session::create_with_updates(std::make_shared<ScriptedProvider>(), config, updates);
  ASSERT_TRUE(created) << created.error().to_string();
  auto session = *created;
  // A recorded event keeps the number it came with and lifts the counter past it: 41 makes the
  // next number 42.
  ASSERT_TRUE(rt::block_on(session->record_event(state(41, events::SessionState::Streaming))));
  EXPECT_EQ(rt::block_on(session->next_seq()), 42u);
  ASSERT_TRUE(rt::block_on(session->record_event(finished(50))));
  // The receiver is passed by reference, which holds because block_on does not return before the
  // task is done. Should recv report an error instead of a value, std::get throws and the test
  // fails.
  auto update = rt::block_on([](auto& rx) -> rt::Task<events::ManagerUpdate> {
    auto got = co_await rx.recv();
    co_return std::get<events::ManagerUpdate>(got);
  }(receiver));
  EXPECT_EQ(update.kind, events::ManagerUpdate::Kind::Changed);
  EXPECT_EQ(update.session_id, config.id);
  // "turn_finished" sends no update, and none was sent for "session_opened".
  EXPECT_EQ(updates.send(events::ManagerUpdate{}), 1u);
}

TEST(Session, AnAnswerToAnEndedTurnStaysOutOfTheTurnRunningNow) {
  const auto q = events::QuestionId::create();
  const auto m = events::MessageId::create();
  // The question's turn ends; another turn (as the ephemeral manager's clearing turn would) runs
  // when the answer comes.
  SessionFixture f({{step(question(1, q)), step(finished(2))},
                    {step(appended(1, m)), step(text(2, m, "later")), step(finished(3))}});
  // Stops the second turn right after its message, so it is certainly running when the answer
  // comes. The first script has no such event and runs straight through.
  f.provider->hold_after = "message_appended";
  ASSERT_TRUE(f.send("ask")->wait_finished());
  auto running = f.send("next");
  // Once this event is seen, the second turn is the session's current one, while the pending
  // question still belongs to the first.
  ASSERT_TRUE(running->wait_for(1));
  auto answering = std::make_shared<Recorder>();
  (void)rt::block_on(f.session->answer_question(q, {{"Which?", "x"}}, answering));
  // The answer is completed by the session itself, finish included, as if no turn were running.
  EXPECT_EQ(answering->tags(), (std::vector<std::string>{"question_answered", "state_changed", "turn_finished"}));
  // Passing the answer on would hand the running turn a reply to something it never asked.
  EXPECT_TRUE(f.provider->answers().empty());
  f.provider->release.cancel();
  ASSERT_TRUE(running->wait_finished());
  // The second listener sees nothing of the answer and gets exactly one finish, that of its own
  // turn.
  EXPECT_EQ(running->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
}

// Two sessions writing one conversation file (two processes that resumed it, say) never write
// one number twice: each numbers its events after what the other has written, and a session
// goes on counting from there.
TEST(Session, TwoWritersOfOneFileNeverReuseANumber) {
  TempDir dir;
  // No scripts are needed, since the effort commands below are answered without a provider turn.
  auto provider = std::make_shared<ScriptedProvider>();
  SessionConfig config;
  config.store_dir = dir.path();
  config.batch_window = 0ms;
  (void)Session::create(provider, config);
  std::vector<std::shared_ptr<Session>> writers;
  for (int i = 0; i < 2; ++i) {
    // Both writers load before either one writes, so both begin with the same next number, 1. The
    // second can only avoid reusing it by looking at what the file holds when it writes.
    auto loaded = persistence::ConversationHistoryLoader(dir.path()).load_state(config.id);
    ASSERT_TRUE(loaded);
    writers.push_back(Session::from_snapshot_with_updates(provider, dir.path(), loaded->snapshot, loaded->next_seq, 0ms,
                                                          std::nullopt));
  }
  std::vector<std::string> seen;
  // Three rounds of two writers at two events each make twelve. In the first round one writer
  // takes 1 and 2, so the other has to start at 3; in the second the first writer, which had
  // reached 2, must go on at 5.
  for (int round = 0; round < 3; ++round) {
    for (auto& w : writers) {
      auto r = std::make_shared<Recorder>();
      (void)rt::block_on(w->send(SessionInput::parse("/effort low").value(), r));
      for (const auto& line : tagged(*r)) seen.push_back(line);
    }
  }
  // Each command is an effort change and a finish.
  EXPECT_EQ(seen, (std::vector<std::string>{"effort_changed 1", "turn_finished 2", "effort_changed 3",
                                            "turn_finished 4", "effort_changed 5", "turn_finished 6",
                                            "effort_changed 7", "turn_finished 8", "effort_changed 9",
                                            "turn_finished 10", "effort_changed 11", "turn_finished 12"}));
  auto lines = file_lines(writers[0]->store_path());
  ASSERT_EQ(lines.size(), 13u);
  // Without the opening line, the file must match what the listeners were told, in order and
  // number.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), seen);
}

// A turn whose events the store cannot take still reaches the listener whole, but does not end
// ok: its end carries the store's error. Local commands and answers end the same way.
TEST(Session, ATurnTheStoreCannotHoldEndsWithTheStoresError) {
  const auto m = events::MessageId::create();
  const auto q = events::QuestionId::create();
  SessionFixture f({{step(question(1, q)), step(finished(2))},
                    {step(appended(1, m)), step(text(2, m, "kept")), step(finished(3))},
                    {step(appended(1, m)), step(finished(2))}});
  // Leaves a question pending, to be answered later while the store refuses writes.
  ASSERT_TRUE(f.send("ask")->wait_finished());
  const auto lines = file_lines(f.session->store_path());
  // The store's message names the file, so the expected text is put together with this run's path.
  const std::string error =
      R"j({"type":"error","error":{"type":"provider","message":"persistence error: io error: File too large (os error 27): )j" +
      f.session->store_path().string() + R"j("}})j";
  {
    // Caps file size at what the conversation file already has, so that the next append fails. The
    // cap ends with this block.
    FullDisk full(std::filesystem::file_size(f.session->store_path()));
    auto turn = f.send("hello");
    ASSERT_TRUE(turn->wait_finished());
    EXPECT_EQ(turn->tags(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
    // Only the finish differs from a normal turn: the provider's ok is replaced, so a caller
    // learns that what it just saw was not stored.
    EXPECT_EQ(result_of(turn->events().back()), error);

    auto local = f.send("/model sonnet");
    // The change is still announced to the listener; its finish tells that it was not written.
    EXPECT_EQ(local->tags(), (std::vector<std::string>{"model_changed", "turn_finished"}));
    EXPECT_EQ(result_of(local->events().back()), error);

    auto answering = std::make_shared<Recorder>();
    (void)rt::block_on(f.session->answer_question(q, {{"Which?", "x"}}, answering));
    // The question left over from the first turn is answered through the session's own finish,
    // which carries the same error.
    EXPECT_EQ(answering->tags(), (std::vector<std::string>{"question_answered", "state_changed", "turn_finished"}));
    EXPECT_EQ(result_of(answering->events().back()), error);
  }
  // None of the three failed exchanges left anything behind, not even part of a line.
  EXPECT_EQ(file_lines(f.session->store_path()), lines);
  // The store takes events again: so do turns.
  auto later = f.send("again");
  ASSERT_TRUE(later->wait_finished());
  EXPECT_EQ(result_of(later->events().back()), R"({"type":"ok"})");
  // The third script's message and finish are the two new lines.
  EXPECT_EQ(file_lines(f.session->store_path()).size(), lines.size() + 2);
}
