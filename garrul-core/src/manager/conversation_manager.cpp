#include "garrul/core/manager/conversation_manager.hpp"

#include <vector>

#include "garrul/core/persistence/jsonl_store.hpp"

namespace garrul::core::manager {

ConversationManager::ConversationManager(std::shared_ptr<provider::Provider> provider, ManagerConfig config)
    : config_(std::move(config)),
      provider_(std::move(provider)),
      updates_(rt::make_broadcast<events::ManagerUpdate>(kUpdateCapacity)) {}

void ConversationManager::announce(events::ManagerUpdate::Kind kind, const events::SessionId& id) {
  updates_.send(events::ManagerUpdate{kind, id});  // nobody listening is fine
}

Result<ConversationManager::Entry*, error::ManagerError> ConversationManager::create_locked(
    session::SessionConfig config) {
  if (sessions_.size() >= config_.max_live_conversations) return fail(error::ManagerError::capacity());
  if (sessions_.contains(config.id)) return fail(error::ManagerError::duplicate_id());
  config.store_dir = config_.store_dir;
  config.batch_window = config_.batch_window;
  const auto id = config.id;
  auto session = session::Session::create_with_updates(provider_, std::move(config), updates_);
  if (!session) return fail(error::ManagerError::persistence(session.error().to_string()));
  Entry* entry = &sessions_.emplace(id, Entry{std::move(*session), {}, false}).first->second;
  announce(events::ManagerUpdate::Kind::Created, id);
  return entry;
}

Result<ConversationManager::Entry*, error::ManagerError> ConversationManager::resume_locked(
    const events::SessionId& id) {
  if (auto it = sessions_.find(id); it != sessions_.end()) return &it->second;
  if (sessions_.size() >= config_.max_live_conversations) return fail(error::ManagerError::capacity());
  auto loaded = persistence::ConversationHistoryLoader(config_.store_dir).load_state(id);
  if (!loaded) return fail(error::ManagerError::persistence(loaded.error().to_string()));
  auto session = session::Session::from_snapshot_with_updates(provider_, config_.store_dir, std::move(loaded->snapshot),
                                                              loaded->next_seq, config_.batch_window, updates_);
  Entry* entry = &sessions_.emplace(id, Entry{std::move(session), {}, false}).first->second;
  announce(events::ManagerUpdate::Kind::Created, id);
  return entry;
}

// A released session that is still in the table is not let go by a resume of its own id: it
// comes back as it is, not read again from its file.
rt::Task<void> ConversationManager::let_go_released() {
  std::vector<events::SessionId> released;
  for (auto& [id, entry] : sessions_) {
    if (entry.held && entry.hold.expired()) released.push_back(id);
  }
  for (const auto& id : released) {
    // A turn still running keeps its conversation live until it has been written.
    if (co_await sessions_.at(id).session->turn_running()) continue;
    sessions_.erase(id);
    announce(events::ManagerUpdate::Kind::Destroyed, id);
  }
}

std::shared_ptr<SessionHold> ConversationManager::hold_of(Entry& entry) {
  if (auto hold = entry.hold.lock()) return hold;
  auto hold = std::make_shared<SessionHold>(entry.session);
  entry.hold = hold;
  entry.held = true;
  return hold;
}

rt::Task<ConversationManager::SessionResult> ConversationManager::create(session::SessionConfig config) {
  auto guard = co_await sessions_mutex_.lock();
  co_await let_go_released();
  auto entry = create_locked(std::move(config));
  if (!entry) co_return fail(std::move(entry).error());
  co_return (*entry)->session;
}

rt::Task<ConversationManager::SessionResult> ConversationManager::resume(events::SessionId id) {
  auto guard = co_await sessions_mutex_.lock();
  if (!sessions_.contains(id)) co_await let_go_released();
  auto entry = resume_locked(id);
  if (!entry) co_return fail(std::move(entry).error());
  co_return (*entry)->session;
}

rt::Task<ConversationManager::HoldResult> ConversationManager::create_held(session::SessionConfig config) {
  auto guard = co_await sessions_mutex_.lock();
  co_await let_go_released();
  auto entry = create_locked(std::move(config));
  if (!entry) co_return fail(std::move(entry).error());
  co_return hold_of(**entry);
}

rt::Task<ConversationManager::HoldResult> ConversationManager::resume_held(events::SessionId id) {
  auto guard = co_await sessions_mutex_.lock();
  if (!sessions_.contains(id)) co_await let_go_released();
  auto entry = resume_locked(id);
  if (!entry) co_return fail(std::move(entry).error());
  co_return hold_of(**entry);
}

rt::Task<Result<void, error::ManagerError>> ConversationManager::destroy(events::SessionId id) {
  std::shared_ptr<session::Session> removed;
  {
    auto guard = co_await sessions_mutex_.lock();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) co_return fail(error::ManagerError::not_found());
    removed = std::move(it->second.session);
    sessions_.erase(it);
  }
  announce(events::ManagerUpdate::Kind::Destroyed, id);
  co_return Result<void, error::ManagerError>{};
}

}  // namespace garrul::core::manager
