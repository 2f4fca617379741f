/*
 * Maps numbers to listeners, so that the library holds a plain id instead of a pointer. An entry
 * is inserted before a streaming call, looked up for each event, and taken out by release, or by
 * remove if the call never took it. The mutex guards the map and is not held while a listener
 * runs.
 */
#include "binding/ListenerTable.hpp"

#include "binding/Binding.hpp"

namespace murmelo::garrul::binding {

ListenerTable& ListenerTable::shared() {
  // Never destroyed, so callbacks that arrive during process exit still find a table.
  static auto* table = new ListenerTable;
  return *table;
}

std::uint64_t ListenerTable::insert(std::shared_ptr<NativeSessionListener> listener) {
  const std::uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ListenerTable::remove(std::uint64_t id) {
  auto listener = take(id);  // destroyed after the mutex is released
}

std::size_t ListenerTable::size() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::shared_ptr<NativeSessionListener> ListenerTable::find(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  // The returned copy keeps the listener alive through onEvent, even if release runs meanwhile.
  return it == listeners_.end() ? nullptr : it->second;
}

std::shared_ptr<NativeSessionListener> ListenerTable::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return nullptr;
  auto listener = std::move(it->second);
  listeners_.erase(it);
  return listener;
}

void ListenerTable::onEvent(std::uint64_t id, GarrulFfiByteBuffer eventJSON, void*, GarrulFfiCallStatus* status) {
  // The library has no recovery for a failing listener: whatever happens here is reported as success.
  try {
    // Taken before the lookup, so the buffer is freed for unknown ids too.
    std::string text = takeText(eventJSON);
    if (auto listener = shared().find(id)) listener->onEvent(std::move(text));
  } catch (...) {
  }
  if (status) {
    status->code = GARRUL_FFI_CALL_SUCCESS;
    status->error_buf = GarrulFfiByteBuffer{};
  }
}

void ListenerTable::release(std::uint64_t id) {
  // Only one caller can take an entry, so a repeated release is merely counted.
  auto listener = shared().take(id);
  if (!listener) {
    shared().unknownReleases_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  listener->onRelease();
}

}  // namespace murmelo::garrul::binding
