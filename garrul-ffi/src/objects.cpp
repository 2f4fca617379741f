/*
 * Keeps a table from handle address to type tag and reference count, so a handle is judged by
 * lookup alone. An entry starts with one reference, retain and release move the count, and the
 * object itself is deleted by the caller, on Last.
 */
#include "objects.hpp"

namespace garrul::ffi {

HandleRegistry& HandleRegistry::instance() {
  // Never destroyed: worker threads may still release handles while the process exits.
  static auto* registry = new HandleRegistry;
  return *registry;
}

void HandleRegistry::add(const void* handle, std::uint32_t tag) {
  std::lock_guard lock(mutex_);
  live_[handle] = Entry{tag, 1};
}

bool HandleRegistry::retain(const void* handle, std::uint32_t tag) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(handle);
  if (it == live_.end() || it->second.tag != tag) return false;
  ++it->second.refs;
  return true;
}

HandleRegistry::Released HandleRegistry::release(const void* handle, std::uint32_t tag) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(handle);
  if (it == live_.end() || it->second.tag != tag) return Released::NotLive;
  if (--it->second.refs > 0) return Released::Retained;
  // Erased under the lock that saw the count reach zero, so a concurrent retain finds no entry.
  live_.erase(it);
  return Released::Last;
}

bool HandleRegistry::live(const void* handle, std::uint32_t tag) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(handle);
  return it != live_.end() && it->second.tag == tag;
}

}  // namespace garrul::ffi
