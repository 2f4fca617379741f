/*
 * Carries calls and callbacks between a test and the library's C interface. Text goes in through
 * buf() and comes back through take(), which frees the buffer, while Status owns the error buffer
 * of a failed call. listener() stores a Listener under a new number in a process-wide registry;
 * on_event looks that number up, records the event and wakes wait_for(). register_table() has to
 * run before events can reach these listeners, and free_listener only counts releases for frees()
 * and wait_freed().
 */
#include "support/ffi_client.hpp"

#include <cstring>
#include <map>
#include <stdexcept>

namespace garrul::ffi::testing {

Status::Status() { std::memset(&s_, 0, sizeof s_); }
Status::~Status() { clear(); }

GarrulFfiCallStatus* Status::operator&() {
  clear();
  return &s_;
}

// Clearing resets the code to 0 as well, so ok() is true afterwards and a second call yields an
// empty string; check ok() first.
std::string Status::text() {
  std::string t(reinterpret_cast<const char*>(s_.error_buf.data), s_.error_buf.length);
  clear();
  return t;
}

void Status::clear() {
  if (s_.error_buf.data) {
    GarrulFfiCallStatus ignored{};
    garrul_ffi_buffer_free(s_.error_buf, &ignored);
  }
  std::memset(&s_, 0, sizeof s_);
}

GarrulFfiByteBuffer buf(const std::string& text) {
  GarrulFfiCallStatus status{};
  GarrulFfiBorrowedBytes bytes{static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data())};
  auto b = garrul_ffi_buffer_from_bytes(bytes, &status);
  if (status.code != 0) throw std::runtime_error("garrul_ffi_buffer_from_bytes failed");
  return b;
}

std::string take(GarrulFfiByteBuffer b) {
  std::string t(reinterpret_cast<const char*>(b.data), b.length);
  GarrulFfiCallStatus status{};
  garrul_ffi_buffer_free(b, &status);
  if (status.code != 0) throw std::runtime_error("garrul_ffi_buffer_free failed");
  return t;
}

bool Listener::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  std::size_t checked = 0;  // events already looked at: each is scanned once
  return cv.wait_for(lock, timeout, [&] {
    for (; checked < events.size(); ++checked) {
      if (events[checked].find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Listener::types() {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The 8 skips the key, its colon and the opening quote. For {"type":"ok"} the match is at 1,
    // start is 9, the closing quote is at 11, and substr takes 2 characters.
    auto start = e.find("\"type\":\"") + 8;
    out.push_back(e.substr(start, e.find('"', start) - start));
  }
  return out;
}

std::size_t Listener::count() {
  std::lock_guard lock(mutex);
  return events.size();
}

namespace {

// The library's workers may still release listeners while the program exits, so the registry
// lives for the whole process, as a real client's must.
struct Registry {
  std::mutex mutex;
  // Entries stay after a release, so at() in on_event finds every handle that listener() gave out.
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;
  std::map<uint64_t, int> frees;
  uint64_t next = 1;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void on_event(uint64_t handle, GarrulFfiByteBuffer event_json, void*, GarrulFfiCallStatus* status) {
  const std::string json = take(event_json);
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(registry().mutex);
    l = registry().listeners.at(handle);
  }
  // No lock is held here, so a hook may call listener() or frees(); waiters see the event only
  // after the hook returns.
  if (l->hook) l->hook(json, status);
  {
    std::lock_guard lock(l->mutex);
    l->events.push_back(json);
    l->threads.push_back(std::this_thread::get_id());
  }
  l->cv.notify_all();
}

void free_listener(uint64_t handle) {
  std::lock_guard lock(registry().mutex);
  ++registry().frees[handle];
}

}  // namespace

void register_table() {
  static const GarrulFfiNativeSessionListenerVTable table{on_event, free_listener};
  garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
}

std::pair<std::uint64_t, std::shared_ptr<Listener>> listener() {
  auto l = std::make_shared<Listener>();
  std::lock_guard lock(registry().mutex);
  const uint64_t h = registry().next++;
  registry().listeners[h] = l;
  return {h, l};
}

int frees(std::uint64_t handle) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().frees.find(handle);
  return it == registry().frees.end() ? 0 : it->second;
}

bool wait_freed(std::uint64_t handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (frees(handle) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // False both when time ran out with no release and when the handle was released more than once.
  return frees(handle) == 1;
}

int Turn::cancel() {
  Status s;
  // self() passes a clone, so this Turn still owns its own handle after the call.
  garrul_ffi_fn_method_nativeturnhandle_cancel(self(), &s);
  return s.code();
}

std::string run_scenario(const std::string& name) {
  Status s;
  auto out = garrul_ffi_fn_func_run_conformance_scenario(buf(name), &s);
  if (!s.ok()) throw std::runtime_error(s.text());
  return take(out);
}

}  // namespace garrul::ffi::testing
