#pragma once

// One-shot prompts in a throw-away conversation. The manager owns one session in a private
// temporary working folder and a private temporary store folder, runs one request at a time in
// the order `send` was called, forwards each request's events to its listener, and after every
// request that went to the agent sends a "/clear" of its own (seen by no listener) and forgets
// the agent's session id, so that the next request starts afresh. Once a request (and its
// clearing turn) has ended, the session lets go of its turns: the snapshot's messages and the
// conversation file's lines (the file then holds one "session_opened" line), so that a manager
// kept for thousands of requests keeps no more than after its first, and none of their words.
//
// Thread safety: a shared manager may be used from any threads at once; its queue is a channel
// served by one runtime task, and answers go straight to the thread-safe session.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/input/session_input.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/provider/provider.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/session/session.hpp"
#include "garrul/core/temp_folder.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::ephemeral {

struct EphemeralManagerConfig {
  process::ClaudeExecutable executable;
  process::ProcessConfig process;
  std::string title = "Ephemeral";
  permission::PermissionConfig permissions = permission::PermissionConfig::defaults();
  std::chrono::milliseconds batch_window{16};
  model::Model model = model::Model::Claude(model::ClaudeModel::Opus47LongContext);
  model::ReasoningEffort effort = model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh);
};

class InternalSink;

class EphemeralManager : public std::enable_shared_from_this<EphemeralManager> {
 public:
  using Created = Result<std::shared_ptr<EphemeralManager>, error::ManagerError>;

  // Makes the two folders ("garrul-ephemeral-cwd-" and "garrul-ephemeral-store-" and six random
  // characters in the temporary folder) and the session; a folder that cannot be made is a
  // Persistence error. Folders of these kinds that a killed process left behind are swept first.
  static Created create(std::shared_ptr<provider::Provider> provider, EphemeralManagerConfig config);
  // The same over a Claude provider that runs the configured executable.
  static Created claude(EphemeralManagerConfig config);

  // Removes both folders with everything in them; a manager still held when the process exits
  // has them removed then.
  ~EphemeralManager();

  // Returns at once; the request waits for the ones before it on a runtime task. Cancelling the
  // handle of a waiting request ends it with one "turn_finished" (seq 0, "user_interrupted")
  // that the session never records; cancelling a running one cancels its turn.
  rt::Task<turn::TurnHandle> send(input::SessionInput input, std::shared_ptr<turn::TurnSink> listener);
  // Straight to the session, without waiting for the running request.
  rt::Task<turn::TurnHandle> answer_question(events::QuestionId question_id, events::Answers answers,
                                             std::shared_ptr<turn::TurnSink> listener);
  rt::Task<turn::TurnHandle> answer_permission(permission::PermissionRequestId request_id,
                                               permission::PermissionDecision decision,
                                               std::shared_ptr<turn::TurnSink> listener);
  rt::Task<session::SessionSnapshot> snapshot();

  // The program has let go of the manager: the requests it sent still run, in order, but after
  // the last of them the conversation is not cleared (nothing will use it again), and a clearing
  // turn that runs after it is cancelled, so that the manager and its folders go at once.
  void abandon() noexcept;

  // Expires once the manager's destruction is over, its folders removed.
  std::weak_ptr<const void> lifetime() const noexcept { return lifetime_; }

  const std::filesystem::path& cwd_dir() const noexcept { return cwd_dir_.path(); }
  const std::filesystem::path& store_dir() const noexcept { return store_dir_.path(); }
  const std::shared_ptr<session::Session>& session() const noexcept { return session_; }

  struct Private;
  EphemeralManager(const Private&, std::shared_ptr<session::Session> session, TempFolder cwd_dir, TempFolder store_dir);

 private:
  struct Request {
    input::SessionInput input;
    std::shared_ptr<turn::TurnSink> listener;
    rt::CancellationToken token;    // the request's own: its handle cancels it
    rt::CancellationToken started;  // set once the request leaves the queue to run
  };

  static rt::Task<void> drain(std::shared_ptr<EphemeralManager> self);
  static rt::Task<void> watch_cancel(std::shared_ptr<EphemeralManager> self, std::shared_ptr<Request> request);
  rt::Task<void> run_request(std::shared_ptr<Request> request);
  // Whether the clearing turn ran to its end (not cut short by abandon).
  rt::Task<bool> run_clear_turn();
  bool needs_clearing();
  static rt::Task<void> emit_synthetic_finish(std::shared_ptr<turn::TurnSink> listener);

  // First, so that it goes last.
  std::shared_ptr<const void> lifetime_ = std::make_shared<const bool>(true);
  std::shared_ptr<session::Session> session_;
  TempFolder cwd_dir_;
  TempFolder store_dir_;

  // The requests waiting their turn, in the order of their sends; one drain task runs them.
  std::mutex queue_mutex_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool draining_ = false;
  std::optional<rt::CancellationToken> clearing_;  // the running clearing turn's
  std::atomic<bool> abandoned_{false};
};

}  // namespace garrul::core::ephemeral
