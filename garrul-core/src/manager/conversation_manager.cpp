#include "garrul/core/manager/conversation_manager.hpp"

#include "garrul/core/persistence/jsonl_store.hpp"

namespace garrul::core::manager {

ConversationManager::ConversationManager(std::shared_ptr<provider::Provider> provider, ManagerConfig config)
    : config_(std::move(config)),
      provider_(std::move(provider)),
      updates_(rt::make_broadcast<events::ManagerUpdate>(kUpdateCapacity)) {}

void ConversationManager::announce(events::ManagerUpdate::Kind kind, const events::SessionId& id) {
  updates_.send(events::ManagerUpdate{kind, id});  // nobody listening is fine
}

rt::Task<ConversationManager::SessionResult> ConversationManager::create(session::SessionConfig config) {
  auto guard = co_await sessions_mutex_.lock();
  if (sessions_.size() >= config_.max_live_conversations) co_return fail(error::ManagerError::capacity());
  if (sessions_.contains(config.id)) co_return fail(error::ManagerError::duplicate_id());
  config.store_dir = config_.store_dir;
  config.batch_window = config_.batch_window;
  const auto id = config.id;
  auto session = session::Session::create_with_updates(provider_, std::move(config), updates_);
  sessions_.emplace(id, session);
  announce(events::ManagerUpdate::Kind::Created, id);
  co_return session;
}

rt::Task<ConversationManager::SessionResult> ConversationManager::resume(events::SessionId id) {
  auto guard = co_await sessions_mutex_.lock();
  if (auto it = sessions_.find(id); it != sessions_.end()) co_return it->second;
  if (sessions_.size() >= config_.max_live_conversations) co_return fail(error::ManagerError::capacity());
  auto loaded = persistence::ConversationHistoryLoader(config_.store_dir).load_state(id);
  if (!loaded) co_return fail(error::ManagerError::persistence(loaded.error().to_string()));
  auto session = session::Session::from_snapshot_with_updates(provider_, config_.store_dir, std::move(loaded->snapshot),
                                                              loaded->next_seq, config_.batch_window, updates_);
  sessions_.emplace(id, session);
  announce(events::ManagerUpdate::Kind::Created, id);
  co_return session;
}

rt::Task<Result<void, error::ManagerError>> ConversationManager::destroy(events::SessionId id) {
  std::shared_ptr<session::Session> removed;
  {
    auto guard = co_await sessions_mutex_.lock();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) co_return fail(error::ManagerError::not_found());
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  announce(events::ManagerUpdate::Kind::Destroyed, id);
  co_return Result<void, error::ManagerError>{};
}

}  // namespace garrul::core::manager
