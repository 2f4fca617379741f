#include "garrul/core/manager/conversation_manager.hpp"

#include <vector>

#include "garrul/core/persistence/jsonl_store.hpp"
#include "log/logging.hpp"

namespace garrul::core::manager {

struct ConversationManager::Shared : std::enable_shared_from_this<Shared> {
  struct Entry {
    std::shared_ptr<session::Session> session;
    // Set once the session was handed out held; it is let go when that hold has expired.
    std::weak_ptr<SessionHold> hold;
    bool held = false;

    bool released() const { return held && hold.expired(); }
  };
  using Table = std::unordered_map<events::SessionId, Entry>;

  Shared(std::shared_ptr<provider::Provider> p, ManagerConfig c)
      : config(std::move(c)),
        provider(std::move(p)),
        updates(rt::make_broadcast<events::ManagerUpdate>(kUpdateCapacity)) {}

  void announce(events::ManagerUpdate::Kind kind, const events::SessionId& id) {
    updates.send(events::ManagerUpdate{kind, id});  // nobody listening is fine
  }
  // Under the table lock: the entry of a new or resumed session.
  Result<Entry*, error::ManagerError> create_locked(session::SessionConfig c);
  Result<Entry*, error::ManagerError> resume_locked(const events::SessionId& id);
  // Under the table lock: the released session leaves the table, and the provider lets go of
  // its conversation before a session of the same id can be made again.
  rt::Task<void> let_go_locked(Table::iterator it);
  // Under the table lock: lets go the sessions whose holds are gone and that run no turn.
  rt::Task<void> let_go_released();
  std::shared_ptr<SessionHold> hold_of(const events::SessionId& id, Entry& entry);

  const ManagerConfig config;
  const std::shared_ptr<provider::Provider> provider;
  rt::AsyncMutex mutex;
  Table sessions;
  session::UpdateSender updates;
};

namespace {

constexpr std::string_view kTarget = "garrul_core::manager";

// The last hold of a session went: once its turn has ended, the session leaves the table (unless
// the table went first, or a new hold of it was taken meanwhile).
rt::Task<void> let_go_when_idle(std::weak_ptr<ConversationManager::Shared> weak, events::SessionId id,
                                std::shared_ptr<session::Session> session) {
  for (;;) {
    co_await session->turns_ended();
    auto shared = weak.lock();
    if (!shared) co_return;
    auto guard = co_await shared->mutex.lock();
    auto it = shared->sessions.find(id);
    if (it == shared->sessions.end() || it->second.session != session || !it->second.released()) co_return;
    if (co_await session->turn_running()) continue;
    co_await shared->let_go_locked(it);
    co_return;
  }
}

}  // namespace

SessionHold::~SessionHold() {
  if (!on_released_) return;
  try {
    on_released_(std::move(session_));
  } catch (const std::exception& e) {
    // The next create or resume lets it go instead.
    log::warn(kTarget, "released session not let go error={}", log::quote_text(e.what()));
  }
}

ConversationManager::ConversationManager(std::shared_ptr<provider::Provider> provider, ManagerConfig config)
    : shared_(std::make_shared<Shared>(std::move(provider), std::move(config))) {}

rt::BroadcastReceiver<events::ManagerUpdate> ConversationManager::updates() const {
  return shared_->updates.subscribe();
}

const ManagerConfig& ConversationManager::config() const noexcept { return shared_->config; }

const std::shared_ptr<provider::Provider>& ConversationManager::provider() const noexcept { return shared_->provider; }

Result<ConversationManager::Shared::Entry*, error::ManagerError> ConversationManager::Shared::create_locked(
    session::SessionConfig c) {
  if (sessions.size() >= config.max_live_conversations) return fail(error::ManagerError::capacity());
  if (sessions.contains(c.id)) return fail(error::ManagerError::duplicate_id());
  c.store_dir = config.store_dir;
  c.batch_window = config.batch_window;
  const auto id = c.id;
  auto session = session::Session::create_with_updates(provider, std::move(c), updates);
  if (!session) return fail(error::ManagerError::persistence(session.error().to_string()));
  Entry* entry = &sessions.emplace(id, Entry{std::move(*session), {}, false}).first->second;
  announce(events::ManagerUpdate::Kind::Created, id);
  return entry;
}

Result<ConversationManager::Shared::Entry*, error::ManagerError> ConversationManager::Shared::resume_locked(
    const events::SessionId& id) {
  if (auto it = sessions.find(id); it != sessions.end()) return &it->second;
  if (sessions.size() >= config.max_live_conversations) return fail(error::ManagerError::capacity());
  auto loaded = persistence::ConversationHistoryLoader(config.store_dir).load_state(id);
  if (!loaded) return fail(error::ManagerError::persistence(loaded.error().to_string()));
  auto session = session::Session::from_snapshot_with_updates(provider, config.store_dir, std::move(loaded->snapshot),
                                                              loaded->next_seq, config.batch_window, updates);
  Entry* entry = &sessions.emplace(id, Entry{std::move(session), {}, false}).first->second;
  announce(events::ManagerUpdate::Kind::Created, id);
  return entry;
}

rt::Task<void> ConversationManager::Shared::let_go_locked(Table::iterator it) {
  const events::SessionId id = it->first;
  auto session = std::move(it->second.session);
  sessions.erase(it);
  announce(events::ManagerUpdate::Kind::Destroyed, id);
  co_await session->release();
}

// A released session that is still in the table is not let go by a resume of its own id: it
// comes back as it is, not read again from its file.
rt::Task<void> ConversationManager::Shared::let_go_released() {
  std::vector<events::SessionId> released;
  for (auto& [id, entry] : sessions) {
    if (entry.released()) released.push_back(id);
  }
  for (const auto& id : released) {
    auto it = sessions.find(id);
    // A turn still running keeps its conversation live until it has been written.
    if (co_await it->second.session->turn_running()) continue;
    co_await let_go_locked(it);
  }
}

std::shared_ptr<SessionHold> ConversationManager::Shared::hold_of(const events::SessionId& id, Entry& entry) {
  if (auto hold = entry.hold.lock()) return hold;
  auto hold = std::make_shared<SessionHold>(
      entry.session, [weak = std::weak_ptr<Shared>(shared_from_this()), id](std::shared_ptr<session::Session> s) {
        rt::spawn(let_go_when_idle(weak, id, std::move(s)));
      });
  entry.hold = hold;
  entry.held = true;
  return hold;
}

rt::Task<ConversationManager::SessionResult> ConversationManager::create(session::SessionConfig config) {
  auto guard = co_await shared_->mutex.lock();
  co_await shared_->let_go_released();
  auto entry = shared_->create_locked(std::move(config));
  if (!entry) co_return fail(std::move(entry).error());
  co_return (*entry)->session;
}

rt::Task<ConversationManager::SessionResult> ConversationManager::resume(events::SessionId id) {
  auto guard = co_await shared_->mutex.lock();
  if (!shared_->sessions.contains(id)) co_await shared_->let_go_released();
  auto entry = shared_->resume_locked(id);
  if (!entry) co_return fail(std::move(entry).error());
  co_return (*entry)->session;
}

rt::Task<ConversationManager::HoldResult> ConversationManager::create_held(session::SessionConfig config) {
  const events::SessionId id = config.id;
  auto guard = co_await shared_->mutex.lock();
  co_await shared_->let_go_released();
  auto entry = shared_->create_locked(std::move(config));
  if (!entry) co_return fail(std::move(entry).error());
  co_return shared_->hold_of(id, **entry);
}

rt::Task<ConversationManager::HoldResult> ConversationManager::resume_held(events::SessionId id) {
  auto guard = co_await shared_->mutex.lock();
  if (!shared_->sessions.contains(id)) co_await shared_->let_go_released();
  auto entry = shared_->resume_locked(id);
  if (!entry) co_return fail(std::move(entry).error());
  co_return shared_->hold_of(id, **entry);
}

rt::Task<Result<void, error::ManagerError>> ConversationManager::destroy(events::SessionId id) {
  std::shared_ptr<session::Session> removed;
  {
    auto guard = co_await shared_->mutex.lock();
    auto it = shared_->sessions.find(id);
    if (it == shared_->sessions.end()) co_return fail(error::ManagerError::not_found());
    removed = std::move(it->second.session);
    shared_->sessions.erase(it);
  }
  shared_->announce(events::ManagerUpdate::Kind::Destroyed, id);
  co_return Result<void, error::ManagerError>{};
}

}  // namespace garrul::core::manager
