#pragma once

// One conversation: its snapshot, its sequence numbers, the questions and permission requests
// still waiting for an answer, the sink of the running turn, its conversation file and the
// provider that does the work. A session never refuses a request: every outcome, failures
// included, reaches the caller's listener as events.
//
// Thread safety: a shared session may be used from any threads and tasks at once. Its data is
// guarded by an asynchronous mutex, numbering and appending by a plain one that is never held
// across a suspension; no lock is held while a listener runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/manager_update.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/input/session_input.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/provider/provider.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/broadcast.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/session/apply_event.hpp"
#include "garrul/core/session/snapshot.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::session {

// "garrul" in the system's temporary folder (persistence::default_store_dir).
std::filesystem::path default_store_dir();

struct SessionConfig {
  events::SessionId id = events::SessionId::create();
  std::string cwd = ".";
  std::string title = "Untitled";
  std::filesystem::path store_dir = default_store_dir();
  std::chrono::milliseconds batch_window{16};
  model::Model model = model::Model::Claude(model::ClaudeModel::Opus47LongContext);
  model::ReasoningEffort effort = model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh);
  permission::PermissionConfig permissions = permission::PermissionConfig::defaults();
  std::optional<std::string> provider_session_id;
  // A stored conversation is read back, so a turn its file could not take must not end ok; a
  // store nobody reads (the ephemeral manager's) drops failed appends and the turn goes on.
  bool unstored_fails_turn = true;
  // Whether the store folder is made when it is missing. A folder its owner made and removes (the
  // ephemeral manager's, at the process's end) is not made again by a late event.
  bool make_store_dir = true;
};

using UpdateSender = rt::BroadcastSender<events::ManagerUpdate>;

// A turn whose events the store could not take does not end ok: its "turn_finished" carries the
// store's failure instead (the listener has every event; the conversation file has not). Only
// for sessions whose config asks for it.
void report_unstored(events::TurnEvent& finished, const persistence::PersistenceError& error);

class SessionSink;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A new conversation; its "session_opened" line is written to the store at once (a failure to
  // write it is logged and otherwise ignored).
  static std::shared_ptr<Session> create(std::shared_ptr<provider::Provider> provider, SessionConfig config);
  // The same, failing when the store cannot take the "session_opened" line: a conversation that
  // cannot be stored is not started.
  static Result<std::shared_ptr<Session>, persistence::PersistenceError> create_with_updates(
      std::shared_ptr<provider::Provider> provider, SessionConfig config, std::optional<UpdateSender> updates);
  // A conversation rebuilt from its file; later events are appended to the same file.
  static std::shared_ptr<Session> from_snapshot_with_updates(std::shared_ptr<provider::Provider> provider,
                                                             const std::filesystem::path& store_dir,
                                                             SessionSnapshot snapshot, std::uint64_t next_seq,
                                                             std::chrono::milliseconds batch_window,
                                                             std::optional<UpdateSender> updates);

  // Model and effort commands are answered here with local events; any other input starts a
  // provider turn whose events all reach `listener` through a new sink. The handle cancels that
  // turn; for local answers it watches nothing.
  rt::Task<turn::TurnHandle> send(input::SessionInput input, std::shared_ptr<turn::TurnSink> listener);
  rt::Task<turn::TurnHandle> answer_question(events::QuestionId question_id, events::Answers answers,
                                             std::shared_ptr<turn::TurnSink> listener);
  rt::Task<turn::TurnHandle> answer_permission(permission::PermissionRequestId request_id,
                                               permission::PermissionDecision decision,
                                               std::shared_ptr<turn::TurnSink> listener);

  rt::Task<SessionSnapshot> snapshot();
  rt::Task<std::uint64_t> next_seq();
  // Applies one of the session's own events and appends it; a "changed" update follows a
  // written event other than "turn_finished".
  rt::Task<Result<void, persistence::PersistenceError>> record_event(events::TurnEvent event);
  // The id that manager updates carry: the store file's name as a UUID (a fresh one when the
  // name is not one).
  events::SessionId store_session_id() const;
  rt::Task<void> clear_provider_session_id();
  // Lets go of what the conversation keeps of its turns: the snapshot's messages and every line of
  // its file, which then holds one "session_opened" of the snapshot as it is now, and the questions
  // and permission requests still unanswered from turns that ended before the previous call (one
  // asked in the last turns can still be answered, until the next call). The numbers go on where
  // they were. For a conversation that is never read back or continued (the ephemeral manager's,
  // between one request and the next). An event that is being recorded at the same moment may be
  // applied to the snapshot and yet be cut from the file. The file's failure is returned (and
  // logged).
  rt::Task<Result<void, persistence::PersistenceError>> forget_turns();
  // Whether a provider turn of the session is still running.
  rt::Task<bool> turn_running();
  // Completes once no provider turn of the session runs (at once when none does).
  rt::Task<void> turns_ended();
  // The session's owner is done with it and starts no more turns on it: the provider lets go of
  // what it keeps for the conversation (its agent) now, not when the session object goes.
  rt::Task<void> release();

  // A session that was not released has its provider let go of the conversation in the
  // background, once the turns it still runs have ended.
  ~Session();

  std::chrono::milliseconds batch_window() const noexcept { return batch_window_; }
  bool unstored_fails_turn() const noexcept { return unstored_fails_turn_; }
  const std::filesystem::path& store_path() const noexcept { return store_.path(); }

  struct Private;
  Session(const Private&, std::shared_ptr<provider::Provider> provider, const std::filesystem::path& store_path,
          bool make_store_dir, std::chrono::milliseconds batch_window, std::optional<UpdateSender> updates);

 private:
  friend class SessionSink;

  // A question or permission request waiting for its answer, and the turn that asked it: an
  // answer joins that turn while it runs, and is recorded locally once it has ended, whatever
  // other turn (a later send, the ephemeral manager's clearing turn) runs by then.
  struct PendingQuestion {
    std::vector<events::QuestionPrompt> questions;
    std::weak_ptr<SessionSink> asked_in;
    std::uint64_t forgets = 0;  // forget_turns calls before it was asked
  };
  struct PendingPermission {
    permission::PermissionRequest request;
    std::weak_ptr<SessionSink> asked_in;
    std::uint64_t forgets = 0;
  };

  struct Data {
    SessionSnapshot snapshot;
    MessageIndex message_index;
    permission::PermissionConfig permissions;
    std::unordered_map<events::QuestionId, PendingQuestion> pending_questions;
    std::unordered_map<permission::PermissionRequestId, PendingPermission> pending_permissions;
    std::shared_ptr<SessionSink> active_sink;
    // The sinks of the provider turns started and not known to have ended, the active one among
    // them.
    std::vector<std::weak_ptr<SessionSink>> turns;
    std::uint64_t forgets = 0;  // forget_turns calls so far
  };

  // The bookkeeping every recorded event goes through, under the data lock. `carrier` is the sink
  // that brought the event (none for local events): a "turn_finished" ends the active turn only
  // when that turn's own sink carried it.
  void apply_locked(const events::TurnEvent& event, SessionSink* carrier);
  // Under the data lock: the end of each provider turn still running.
  std::vector<rt::CancellationToken> running_turn_ends_locked() const;
  // Gives the event the session's next number and appends it, as one step: numbers are written in
  // the order they are given, and one that another writer of the file has used meanwhile is
  // replaced by the store. "session_opened" keeps having no number.
  Result<void, persistence::PersistenceError> number_and_write(events::TurnEvent& event);
  // Logs a failed write; sends "changed" for a written event other than "turn_finished".
  void announce_written(const events::TurnEvent& event, const Result<void, persistence::PersistenceError>& written);
  void raise_next_seq(std::uint64_t seq);
  // A new session over the store's path, nothing written yet.
  static std::shared_ptr<Session> assemble(std::shared_ptr<provider::Provider> provider, SessionConfig config,
                                           std::optional<UpdateSender> updates);
  // Records a local event and hands it to the listener. `unstored` carries the first failed write
  // of the local events of one call: a "turn_finished" ok that follows it, or that fails to be
  // written itself, tells the listener so instead.
  rt::Task<void> emit_local(events::TurnEvent event, std::shared_ptr<turn::TurnSink> listener,
                            std::optional<persistence::PersistenceError>* unstored = nullptr);
  // A local event numbered and recorded, without sending it anywhere.
  rt::Task<events::TurnEvent> record_local(events::TurnEvent event,
                                           std::optional<persistence::PersistenceError>* unstored = nullptr);

  // The common end of both answers, once it is known whether the id was pending and whether the
  // turn that asked still runs (`sink`).
  rt::Task<turn::TurnHandle> complete_answer(bool pending, std::shared_ptr<SessionSink> sink,
                                             events::TurnEvent answered,
                                             std::function<rt::Task<provider::AnswerResult>()> deliver,
                                             std::shared_ptr<turn::TurnSink> listener);

  persistence::JsonlStore store_;
  // Numbering and appending; held without a suspension inside, and never while waiting for the
  // data lock.
  std::mutex numbering_mutex_;
  std::uint64_t next_seq_ = 1;  // guarded by numbering_mutex_
  std::chrono::milliseconds batch_window_;
  bool unstored_fails_turn_ = true;  // set before the session is shared
  std::shared_ptr<provider::Provider> provider_;
  rt::AsyncMutex data_mutex_;
  Data data_;
  std::optional<UpdateSender> updates_;
  std::atomic<bool> released_{false};
};

}  // namespace garrul::core::session
