/*
 * Holds the bridges of open streaming calls by key, behind one mutex.
 */
#include "murmelo/garrul/detail/ListenerMap.hpp"

#include "client/EventBridge.hpp"

namespace murmelo::garrul::detail {

ListenerMap::ListenerMap() = default;
ListenerMap::~ListenerMap() = default;

void ListenerMap::insert(const Uuid& key, std::shared_ptr<EventBridge> bridge) {
  std::lock_guard lock(lock_);
  listeners_.insert_or_assign(key, std::move(bridge));
}

void ListenerMap::remove(const Uuid& key) {
  // Declared before the lock and therefore destroyed after it, so a bridge's destructor never runs
  // with the mutex held.
  std::shared_ptr<EventBridge> removed;  // released after the mutex
  std::lock_guard lock(lock_);
  auto it = listeners_.find(key);
  // A missing key is normal: a bridge may have finished before a throwing call removes it.
  if (it == listeners_.end()) return;
  removed = std::move(it->second);
  listeners_.erase(it);
}

std::size_t ListenerMap::size() const {
  std::lock_guard lock(lock_);
  return listeners_.size();
}

}  // namespace murmelo::garrul::detail
