/*
 * Runs one conversation: holds its snapshot, writes its events to a file and starts turns at a
 * provider. send wraps the listener in a SessionSink for the provider to emit into, while events
 * the session makes itself go through record_local. data_mutex_ guards the snapshot, the pending
 * requests and the turns; numbering_mutex_ guards next_seq_ and the order of the lines numbered
 * here. apply_locked takes the second while the first is held, so taking them the other way round
 * could deadlock.
 */
#include "garrul/core/session/session.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/rt/timer.hpp"
#include "garrul/core/session/apply_event.hpp"
#include "garrul/core/session/session_sink.hpp"
#include "log/logging.hpp"

namespace garrul::core::session {

// Events passed to co_await'ed calls are built as named values first: g++ 12 mishandles
// aggregate temporaries inside co_await operands.

namespace {

using events::TurnEvent;

constexpr std::string_view kTarget = "garrul_core::session";

// Stays at UINT64_MAX rather than wrapping to 0, so the numbering does not start over.
std::uint64_t after(std::uint64_t seq) { return seq == UINT64_MAX ? seq : seq + 1; }

// The 0 is a placeholder; number_and_write puts in the real number.
TurnEvent finished(events::TurnResult result) { return TurnEvent{TurnEvent::TurnFinished{0, std::move(result)}}; }

// The states only a running turn is in.
bool turn_running_state(events::SessionState state) {
  switch (state) {
    case events::SessionState::Streaming:
    case events::SessionState::AwaitingTool:
    case events::SessionState::AwaitingUserQuestion:
    case events::SessionState::Interrupting: return true;
    default: return false;
  }
}

}  // namespace

// Defined here alone: make_shared needs a constructor it can reach, and code elsewhere cannot make
// the Private that this one asks for.
struct Session::Private {};

// Turns a successful end into a failed one that carries the storage error. An end that already
// reports something else keeps its result, and other events are left alone.
void report_unstored(TurnEvent& finished, const persistence::PersistenceError& error) {
  auto* end = std::get_if<TurnEvent::TurnFinished>(&finished.value);
  if (!end || end->result.kind != events::TurnResult::Kind::Ok) return;
  end->result = events::TurnResult::failed(
      error::SessionError::provider(error::ManagerError::persistence(error.to_string()).to_string()));
}

std::filesystem::path default_store_dir() { return persistence::default_store_dir(); }

Session::Session(const Private&, std::shared_ptr<provider::Provider> provider, const std::filesystem::path& store_path,
                 bool make_store_dir, std::chrono::milliseconds batch_window, std::optional<UpdateSender> updates)
    : store_(store_path, make_store_dir),
      batch_window_(batch_window),
      provider_(std::move(provider)),
      updates_(std::move(updates)) {}

// Sets up an idle session but writes nothing; the callers write the opening line.
std::shared_ptr<Session> Session::assemble(std::shared_ptr<provider::Provider> provider, SessionConfig config,
                                           std::optional<UpdateSender> updates) {
  // The id goes into the file name, from which store_session_id reads it back.
  auto path = config.store_dir / persistence::conversation_file_name(config.id);
  auto session = std::make_shared<Session>(Private{}, std::move(provider), path, config.make_store_dir,
                                           config.batch_window, std::move(updates));
  SessionSnapshot& s = session->data_.snapshot;
  s.id = config.id;
  s.cwd = std::move(config.cwd);
  s.provider_session_id = std::move(config.provider_session_id);
  s.title = std::move(config.title);
  s.model = config.model;
  s.effort = config.effort;
  s.state = events::SessionState::Idle;
  session->data_.permissions = std::move(config.permissions);
  session->unstored_fails_turn_ = config.unstored_fails_turn;
  return session;
}

// A failure to write the opening line is logged and the session returned all the same;
// create_with_updates hands the error to its caller instead.
std::shared_ptr<Session> Session::create(std::shared_ptr<provider::Provider> provider, SessionConfig config) {
  auto session = assemble(std::move(provider), std::move(config), std::nullopt);
  // Nobody else can see the session yet, so its data needs no lock here.
  const SessionSnapshot& s = session->data_.snapshot;
  TurnEvent opened{TurnEvent::SessionOpened{s.id, s}};
  if (auto r = session->store_.append(opened); !r) {
    log::warn(kTarget, "session_opened not written session_id={} error={}", s.id.debug_string(), r.error().to_string());
  }
  return session;
}

Result<std::shared_ptr<Session>, persistence::PersistenceError> Session::create_with_updates(
    std::shared_ptr<provider::Provider> provider, SessionConfig config, std::optional<UpdateSender> updates) {
  auto session = assemble(std::move(provider), std::move(config), std::move(updates));
  const SessionSnapshot& s = session->data_.snapshot;
  TurnEvent opened{TurnEvent::SessionOpened{s.id, s}};
  // The session is destroyed on this return, and its destructor has the provider release the id.
  if (auto r = session->store_.append(opened); !r) return fail(std::move(r).error());
  return session;
}

// Continues a stored conversation: no opening line is written, next_seq is the number for the next
// event, and permissions start from the defaults.
std::shared_ptr<Session> Session::from_snapshot_with_updates(std::shared_ptr<provider::Provider> provider,
                                                             const std::filesystem::path& store_dir,
                                                             SessionSnapshot snapshot, std::uint64_t next_seq,
                                                             std::chrono::milliseconds batch_window,
                                                             std::optional<UpdateSender> updates) {
  auto path = store_dir / persistence::conversation_file_name(snapshot.id);
  auto session =
      std::make_shared<Session>(Private{}, std::move(provider), path, true, batch_window, std::move(updates));
  session->data_.snapshot = std::move(snapshot);
  // No turn of a conversation rebuilt from its file runs, nor does any question or permission
  // wait for an answer: a file cut inside a turn, or a turn ended without its idle state (as
  // files written before every end stored one may hold), does not make it claim one.
  auto& state = session->data_.snapshot.state;
  if (turn_running_state(state)) state = events::SessionState::Idle;
  session->data_.permissions = permission::PermissionConfig::defaults();
  session->next_seq_ = next_seq;
  return session;
}

// Takes the id from the file name and not from the snapshot, so announce_written can use it
// without data_mutex_. A name that does not parse gives a newly created id.
events::SessionId Session::store_session_id() const {
  auto id = events::SessionId::parse(store_.path().stem().string());
  return id ? *id : events::SessionId::create();
}

// Hands out a number and uses it up: with next_seq_ at 7 the caller gets 7 and the following one
// 8.
rt::Task<std::uint64_t> Session::next_seq() {
  std::lock_guard lock(numbering_mutex_);
  const std::uint64_t seq = next_seq_;
  next_seq_ = after(seq);
  co_return seq;
}

void Session::raise_next_seq(std::uint64_t seq) {
  std::lock_guard lock(numbering_mutex_);
  // Moves forward only: with next_seq_ at 10, an event numbered 12 makes it 13, while one numbered
  // 4 leaves it at 10.
  next_seq_ = std::max(next_seq_, after(seq));
}

// The caller holds data_mutex_. carrier is the sink of the turn that brought the event, or null
// for an event from outside a turn. A pending question or permission remembers it weakly: an
// answer can find the turn that asked, but the entry does not keep that sink alive.
void Session::apply_locked(const TurnEvent& event, SessionSink* carrier) {
  apply_event_to_snapshot(data_.snapshot, event, data_.message_index);
  const std::weak_ptr<SessionSink> asker = carrier ? carrier->weak_from_this() : std::weak_ptr<SessionSink>();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TurnEvent::QuestionAsked>) {
          // The current value of forgets is stored along with the entry, so that forget_turns can
          // tell how old it is.
          data_.pending_questions[e.id] = PendingQuestion{e.questions, asker, data_.forgets};
        } else if constexpr (std::is_same_v<E, TurnEvent::QuestionAnswered>) {
          data_.pending_questions.erase(e.id);
        } else if constexpr (std::is_same_v<E, TurnEvent::PermissionRequested>) {
          data_.pending_permissions[e.request.id] = PendingPermission{e.request, asker, data_.forgets};
        } else if constexpr (std::is_same_v<E, TurnEvent::PermissionResponded>) {
          data_.pending_permissions.erase(e.id);
        } else if constexpr (std::is_same_v<E, TurnEvent::TurnFinished>) {
          // A later turn, or a local answer, must not lose the sink of the turn still running.
          if (carrier && data_.active_sink.get() == carrier) data_.active_sink.reset();
        }
      },
      event.value);
  // The event may have come with a number of its own; numbers given out later must lie beyond it.
  if (auto seq = event.seq()) raise_next_seq(*seq);
}

// Numbers and writes under one lock, so that lines numbered here reach the file in the order of
// their numbers. A SessionOpened event is written without being given one.
Result<void, persistence::PersistenceError> Session::number_and_write(TurnEvent& event) {
  std::lock_guard lock(numbering_mutex_);
  if (std::holds_alternative<TurnEvent::SessionOpened>(event.value)) return store_.append(event);
  event.set_seq(next_seq_);
  auto written = store_.append_next(event);
  // Done whether or not the write succeeded, so the number of a failed write is not handed out
  // again. An event without a number counts as 0 and leaves next_seq_ where it is.
  next_seq_ = std::max(next_seq_, after(event.seq().value_or(0)));
  return written;
}

void Session::announce_written(const TurnEvent& event, const Result<void, persistence::PersistenceError>& written) {
  if (!written) {
    log::warn(kTarget, "event not written path={} error={}", store_.path().string(), written.error().to_string());
    return;
  }
  // The end of a turn sends no Changed update from here.
  if (updates_ && !std::holds_alternative<TurnEvent::TurnFinished>(event.value)) {
    updates_->send(events::ManagerUpdate{events::ManagerUpdate::Kind::Changed, store_session_id()});
  }
}

// Keeps the number the event came with. The snapshot is updated first and stays updated if the
// write then fails; the caller gets the result of the write.
rt::Task<Result<void, persistence::PersistenceError>> Session::record_event(TurnEvent event) {
  {
    auto guard = co_await data_mutex_.lock();
    apply_locked(event, nullptr);
  }
  auto written = store_.append(event);
  announce_written(event, written);
  co_return written;
}

// Records an event of the session's own and returns it with its number. unstored carries the first
// write error through a series of such events: if the model change in send cannot be written, the
// end that follows is reported as failed. Without unstored_fails_turn_ the pointer is dropped and
// write errors are just logged.
rt::Task<TurnEvent> Session::record_local(TurnEvent event, std::optional<persistence::PersistenceError>* unstored) {
  if (!unstored_fails_turn_) unstored = nullptr;
  // Done before the write, so the file, the snapshot and the listener get the same failed end.
  if (unstored && *unstored) report_unstored(event, **unstored);
  auto written = number_and_write(event);
  {
    auto guard = co_await data_mutex_.lock();
    apply_locked(event, nullptr);
  }
  announce_written(event, written);  // a failed write is logged, and dropped unless asked for
  // This event itself was not written. The first error of the series is kept, and if the event is
  // a successful end, the copy that is returned tells of the failure.
  if (!written && unstored) {
    if (!*unstored) *unstored = written.error();
    report_unstored(event, written.error());
  }
  co_return event;
}

rt::Task<void> Session::emit_local(TurnEvent event, std::shared_ptr<turn::TurnSink> listener,
                                   std::optional<persistence::PersistenceError>* unstored) {
  TurnEvent recorded = co_await record_local(std::move(event), unstored);
  // The listener comes last, so a snapshot it asks for already contains the event.
  co_await listener->emit(std::move(recorded));
}

// A change of model or effort is handled here as a small turn of two events and does not reach
// start_turn. Other inputs go to the provider with the session's current settings.
rt::Task<turn::TurnHandle> Session::send(input::SessionInput input, std::shared_ptr<turn::TurnSink> listener) {
  const auto* set_model = std::get_if<input::SessionInput::SetModel>(&input.value);
  const auto* set_effort = std::get_if<input::SessionInput::SetEffort>(&input.value);
  if (set_model || set_effort) {
    events::SessionId id;
    bool changed = false;
    {
      auto guard = co_await data_mutex_.lock();
      id = data_.snapshot.id;
      // Compared before the event is applied; afterwards the snapshot would hold the new value and
      // no change would show.
      changed = set_model ? data_.snapshot.model != set_model->model : data_.snapshot.effort != set_effort->effort;
    }
    TurnEvent change = set_model ? TurnEvent{TurnEvent::ModelChanged{0, set_model->model}}
                                 : TurnEvent{TurnEvent::EffortChanged{0, set_effort->effort}};
    std::optional<persistence::PersistenceError> unstored;
    co_await emit_local(std::move(change), listener, &unstored);
    // Setting the value already in force is recorded too, but leaves the provider's session alone.
    if (changed) co_await provider_->reset_session(id);
    TurnEvent done = finished(events::TurnResult::ok());
    co_await emit_local(std::move(done), listener, &unstored);
    co_return turn::TurnHandle{};
  }

  // set_model and set_effort point into input, so it is moved only here, after their branch has
  // returned.
  turn::TurnRequest request{std::move(input), {}, {}, {}, {}, {}};
  {
    // Read under one lock, so the request does not mix settings from before and after a concurrent
    // change.
    auto guard = co_await data_mutex_.lock();
    request.session_id = data_.snapshot.id;
    request.model = data_.snapshot.model;
    request.effort = data_.snapshot.effort;
    request.provider_session_id = data_.snapshot.provider_session_id;
    request.permission_config = data_.permissions;
  }
  // The sink is given the session as a weak pointer, so a running turn does not by that keep the
  // session alive.
  auto sink = SessionSink::create(weak_from_this(), std::move(listener), batch_window_);
  {
    auto guard = co_await data_mutex_.lock();
    // Registered before start_turn, because a provider may emit from another thread before that
    // call has returned.
    data_.active_sink = sink;
    // Ended turns are swept out at each new one, which keeps the list from growing with the length
    // of the conversation.
    std::erase_if(data_.turns, [](const std::weak_ptr<SessionSink>& turn) {
      auto live = turn.lock();
      return !live || !live->running();
    });
    data_.turns.push_back(sink);
  }
  co_return co_await provider_->start_turn(std::move(request), std::move(sink));
}

namespace {

// The longest a call waits for the turn to let go of a listener it took back.
constexpr std::chrono::seconds kListenerReleaseWait{10};

// The turn may be handing an event to every listener at this moment, the one taken back among
// them, on a worker: the call waits for that to end, so that the listener is released on the
// caller's thread and gets nothing once the call has returned (bounded for a callback that does
// not return).
rt::Task<void> until_only_held_here(const std::shared_ptr<turn::TurnSink>& entry) {
  const auto deadline = std::chrono::steady_clock::now() + kListenerReleaseWait;
  // A count of 1 means that the caller's own pointer is the last one. It is polled because a
  // shared_ptr cannot signal when its other holders let go.
  while (entry.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    co_await rt::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// The common end of both answer calls. An answer nobody waits for is refused, one for a turn that
// has ended is recorded locally, and one for a running turn goes through that turn's sink. Only in
// the last case does deliver pass it to the provider.
rt::Task<turn::TurnHandle> Session::complete_answer(bool pending, std::shared_ptr<SessionSink> sink, TurnEvent answered,
                                                    std::function<rt::Task<provider::AnswerResult>()> deliver,
                                                    std::shared_ptr<turn::TurnSink> listener) {
  // The id is unknown or was answered before, as recording an answer removes the pending entry.
  if (!pending) {
    TurnEvent refused = finished(events::TurnResult::failed(error::SessionError::not_running()));
    co_await emit_local(std::move(refused), listener);
    co_return turn::TurnHandle{};
  }
  if (!sink || !sink->running()) {
    // The turn that asked has ended: the answer is recorded and the conversation is idle again.
    std::optional<persistence::PersistenceError> unstored;
    co_await emit_local(std::move(answered), listener, &unstored);
    // Needed because applying the answer has just set the state to Streaming, and no turn is left
    // that would change it back.
    TurnEvent idle{TurnEvent::StateChanged{0, events::SessionState::Idle}};
    co_await emit_local(std::move(idle), listener, &unstored);
    TurnEvent done = finished(events::TurnResult::ok());
    co_await emit_local(std::move(done), listener, &unstored);
    co_return turn::TurnHandle{};
  }
  // Added before the answer is emitted, so that the caller's listener sees its own answer.
  auto entry = co_await sink->add_listener(listener, batch_window_);
  // These two reach the listeners on the caller's thread: one that fails there fails the call, as
  // a local event does, but only once the answer, which is the person's, has gone to the agent.
  std::exception_ptr failure = co_await sink->emit_and_report(std::move(answered));
  TurnEvent streaming{TurnEvent::StateChanged{0, events::SessionState::Streaming}};
  std::exception_ptr later = co_await sink->emit_and_report(std::move(streaming));
  // The first failure is the one reported; the second counts only if there was no first.
  if (!failure) failure = later;
  // The answer is emitted before the agent gets it, so what the agent sends in response comes
  // after it in the conversation.
  auto delivered = co_await deliver();
  if (!delivered) {
    // Only the caller learns that its answer failed; the turn itself goes on for its other
    // listeners, so its sink stays active and they see no end.
    co_await sink->remove_listener(entry);
    TurnEvent failed = finished(events::TurnResult::failed(std::move(delivered).error()));
    // Recorded without a carrier: with the turn's sink as carrier, apply_locked would take this
    // end for the turn's own and reset active_sink.
    TurnEvent recorded = co_await record_local(std::move(failed));
    co_await entry->emit(std::move(recorded));
  } else if (failure) {
    // A failed call keeps no listener on the turn.
    co_await sink->remove_listener(entry);
  }
  // After a success the listener stays on the turn for the events to come, so there is nothing to
  // wait for.
  if (!delivered || failure) co_await until_only_held_here(entry);
  // Thrown last, once the answer has been passed on and the listener taken back.
  if (failure) std::rethrow_exception(failure);
  co_return turn::TurnHandle{};
}

// Finds out under the lock whether the question is still open and which turn asked it, then leaves
// the rest to complete_answer. The entry stays pending until the recorded answer removes it.
rt::Task<turn::TurnHandle> Session::answer_question(events::QuestionId question_id, events::Answers answers,
                                                    std::shared_ptr<turn::TurnSink> listener) {
  bool pending = false;
  std::shared_ptr<SessionSink> sink;
  events::SessionId id;
  {
    auto guard = co_await data_mutex_.lock();
    auto it = data_.pending_questions.find(question_id);
    pending = it != data_.pending_questions.end();
    // Null when the sink is already gone, which complete_answer treats like a turn that has ended.
    if (pending) sink = it->second.asked_in.lock();
    id = data_.snapshot.id;
  }
  TurnEvent answered{TurnEvent::QuestionAnswered{0, question_id, answers}};
  auto deliver = [this, id, question_id, answers]() { return provider_->answer_question(id, question_id, answers); };
  co_return co_await complete_answer(pending, std::move(sink), std::move(answered), deliver, std::move(listener));
}

// Takes the same path as answer_question, with the request looked up among the pending permissions
// and the decision delivered to the provider.
rt::Task<turn::TurnHandle> Session::answer_permission(permission::PermissionRequestId request_id,
                                                      permission::PermissionDecision decision,
                                                      std::shared_ptr<turn::TurnSink> listener) {
  bool pending = false;
  std::shared_ptr<SessionSink> sink;
  events::SessionId id;
  {
    auto guard = co_await data_mutex_.lock();
    auto it = data_.pending_permissions.find(request_id);
    pending = it != data_.pending_permissions.end();
    if (pending) sink = it->second.asked_in.lock();
    id = data_.snapshot.id;
  }
  TurnEvent answered{TurnEvent::PermissionResponded{0, request_id, decision}};
  auto deliver = [this, id, request_id, decision]() { return provider_->answer_permission(id, request_id, decision); };
  co_return co_await complete_answer(pending, std::move(sink), std::move(answered), deliver, std::move(listener));
}

// Returns a copy made under the lock, so the caller can read it while the turn goes on.
rt::Task<SessionSnapshot> Session::snapshot() {
  auto guard = co_await data_mutex_.lock();
  co_return data_.snapshot;
}

rt::Task<bool> Session::turn_running() {
  auto guard = co_await data_mutex_.lock();
  // Looks through the whole list and not at active_sink, which a later send replaces while an
  // earlier turn may still be running. A sink that no longer exists counts as ended.
  co_return std::any_of(data_.turns.begin(), data_.turns.end(), [](const std::weak_ptr<SessionSink>& turn) {
    auto live = turn.lock();
    return live && live->running();
  });
}

// The caller holds data_mutex_ or, like the destructor, is the last one with access to the
// session.
std::vector<rt::CancellationToken> Session::running_turn_ends_locked() const {
  std::vector<rt::CancellationToken> ends;
  for (const auto& turn : data_.turns) {
    if (auto live = turn.lock(); live && live->running()) ends.push_back(live->ended());
  }
  return ends;
}

// Waits until no turn is running, including turns that start during the wait: the list is read
// again after each round.
rt::Task<void> Session::turns_ended() {
  for (;;) {
    std::vector<rt::CancellationToken> running;
    {
      auto guard = co_await data_mutex_.lock();
      running = running_turn_ends_locked();
    }
    if (running.empty()) co_return;
    // The lock is free during the wait, as the turns need it to apply their events. Waiting for
    // one after another costs no more than the longest turn, since a token already cancelled does
    // not suspend.
    for (const auto& ended : running) co_await ended.cancelled();
  }
}

rt::Task<void> Session::release() {
  // Set first, so that the destructor does not release the session a second time. Unlike the
  // destructor's path, this does not wait for running turns.
  released_.store(true);
  events::SessionId id;
  {
    auto guard = co_await data_mutex_.lock();
    id = data_.snapshot.id;
  }
  co_await provider_->release_session(id);
}

namespace {

// Holds the provider and the tokens by value, because it runs on when the session itself is gone.
rt::Task<void> release_when_ended(std::shared_ptr<provider::Provider> provider, events::SessionId id,
                                  std::vector<rt::CancellationToken> running) {
  for (const auto& ended : running) co_await ended.cancelled();
  co_await provider->release_session(id);
}

}  // namespace

// A destructor cannot await, so the release is handed to a task of its own, which tells the
// provider once the turns still running have ended.
Session::~Session() {
  if (released_.load()) return;
  try {
    // Nothing else can reach the data of a session being destroyed: no lock is needed.
    rt::spawn(release_when_ended(provider_, data_.snapshot.id, running_turn_ends_locked()));
  } catch (const std::exception& e) {
    // An exception that left a destructor would end the program, so a release that cannot be
    // started is only logged.
    log::warn(kTarget, "session not released session_id={} error={}", data_.snapshot.id.debug_string(),
              log::quote_text(e.what()));
  }
}

// Later requests then carry no provider session id. The change is made in memory alone: no event
// is recorded for it.
rt::Task<void> Session::clear_provider_session_id() {
  auto guard = co_await data_mutex_.lock();
  data_.snapshot.provider_session_id.reset();
}

// Drops the messages from memory and restarts the file with an opening event that holds what is
// left of the snapshot, such as its settings. Running turns and their open questions are kept.
rt::Task<Result<void, persistence::PersistenceError>> Session::forget_turns() {
  std::optional<TurnEvent> opened;
  {
    auto guard = co_await data_mutex_.lock();
    // Swapped out, not cleared: their room goes too.
    std::vector<Message>().swap(data_.snapshot.messages);
    // The old positions would mislead find once the list had grown back to its former length.
    data_.message_index = MessageIndex{};
    const auto ended = [](const std::weak_ptr<SessionSink>& sink) {
      const auto live = sink.lock();
      return !live || !live->running();
    };
    // Asked before the previous call, in a turn that has ended.
    const auto stale = [&](const auto& entry) {
      // An entry outlives at least one call: a question asked with forgets at 2 is kept by the
      // next call (2 < 2 is false), which raises the counter to 3. The call after that drops it,
      // if its turn has ended by then.
      return entry.second.forgets < data_.forgets && ended(entry.second.asked_in);
    };
    std::erase_if(data_.pending_questions, stale);
    std::erase_if(data_.pending_permissions, stale);
    ++data_.forgets;
    std::erase_if(data_.turns, ended);
    // Copied after the messages have gone and while the lock is held, so the new first line
    // matches the memory at this moment.
    opened.emplace(TurnEvent{TurnEvent::SessionOpened{data_.snapshot.id, data_.snapshot}});
  }
  // Under the lock that orders the file's lines.
  std::lock_guard lock(numbering_mutex_);
  auto written = store_.restart(*opened);
  // The messages are not brought back after a failed restart; the caller learns of it from the
  // returned error.
  if (!written) {
    log::warn(kTarget, "conversation file not restarted path={} error={}", store_.path().string(),
              written.error().to_string());
  }
  co_return written;
}

}  // namespace garrul::core::session
