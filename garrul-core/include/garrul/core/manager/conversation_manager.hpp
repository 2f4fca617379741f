#pragma once

// The live conversations of one back end: created, resumed from their files and destroyed here,
// at most `max_live_conversations` at a time, each change announced on a broadcast of
// ManagerUpdate values. All sessions share the manager's provider, store folder and batch window.
//
// Thread safety: a shared manager may be used from any threads and tasks at once; its table is
// guarded by an asynchronous mutex held for the whole of create, resume and destroy.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/manager_update.hpp"
#include "garrul/core/provider/provider.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/broadcast.hpp"
#include "garrul/core/session/session.hpp"

namespace garrul::core::manager {

struct ManagerConfig {
  std::filesystem::path store_dir = session::default_store_dir();
  std::chrono::milliseconds batch_window{16};
  std::size_t max_live_conversations = 8;
};

inline constexpr std::size_t kUpdateCapacity = 200;

// A program's hold on a live conversation, shared by the objects it has of that conversation.
// While a hold of a session lives, the session keeps its place in the live table; once the last
// one is gone and the turn it may still run has ended, the session leaves the table and its
// provider lets go of the conversation (its agent ends).
class SessionHold {
 public:
  using Released = std::function<void(std::shared_ptr<session::Session>)>;
  explicit SessionHold(std::shared_ptr<session::Session> session, Released on_released = {})
      : session_(std::move(session)), on_released_(std::move(on_released)) {}
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  const std::shared_ptr<session::Session>& session() const noexcept { return session_; }

 private:
  std::shared_ptr<session::Session> session_;
  Released on_released_;
};

class ConversationManager {
 public:
  using SessionResult = Result<std::shared_ptr<session::Session>, error::ManagerError>;
  using HoldResult = Result<std::shared_ptr<SessionHold>, error::ManagerError>;

  ConversationManager(std::shared_ptr<provider::Provider> provider, ManagerConfig config);
  ConversationManager(const ConversationManager&) = delete;
  ConversationManager& operator=(const ConversationManager&) = delete;

  // A new session in the manager's store folder with the manager's batch window; the rest of
  // the configuration is used as given. Fails with Capacity when full (tested first), then with
  // DuplicateId, and with Persistence when the store cannot take the conversation's first line.
  rt::Task<SessionResult> create(session::SessionConfig config);
  // The live session with that id, or one rebuilt from its conversation file.
  rt::Task<SessionResult> resume(events::SessionId id);
  // The same, the session held by the caller: it stays live until the last hold of it goes and
  // the turn it may still run has ended, then leaves the table on a task of its own. Every create
  // and resume also first lets go the sessions whose holds are all gone.
  rt::Task<HoldResult> create_held(session::SessionConfig config);
  rt::Task<HoldResult> resume_held(events::SessionId id);
  // Removes the session from the live table. Its running turn and its file stay, and so does its
  // agent while another holder keeps the session object.
  rt::Task<Result<void, error::ManagerError>> destroy(events::SessionId id);

  // Sees every update sent after this call.
  rt::BroadcastReceiver<events::ManagerUpdate> updates() const;

  const ManagerConfig& config() const noexcept;
  const std::shared_ptr<provider::Provider>& provider() const noexcept;

  // The table and what its operations share with the tasks that let released sessions go.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace garrul::core::manager
