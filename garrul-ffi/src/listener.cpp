#include "listener.hpp"

#include <atomic>
#include <forward_list>
#include <mutex>
#include <string_view>

#include "abi.hpp"
#include "garrul/core/rt/runtime.hpp"

namespace garrul::ffi {

namespace {

// Registrations are rare and a table may still be in use on another thread when the next one
// arrives, so every registered copy is kept for the life of the process.
std::atomic<const GarrulFfiNativeSessionListenerVTable*> g_vtable{nullptr};

const GarrulFfiNativeSessionListenerVTable& vtable() {
  const auto* table = g_vtable.load(std::memory_order_acquire);
  if (!table) throw Fault("the foreign callback table is not set: register it before passing a listener");
  return *table;
}

}  // namespace

void register_vtable(const GarrulFfiNativeSessionListenerVTable* table) {
  if (!table) return;
  // Never destroyed: worker threads may still release listeners while the process exits.
  static auto* mutex = new std::mutex;
  static auto* registered = new std::forward_list<GarrulFfiNativeSessionListenerVTable>;
  std::lock_guard lock(*mutex);
  const auto* current = g_vtable.load(std::memory_order_acquire);
  if (current && current->on_event == table->on_event && current->free == table->free) return;
  registered->push_front(*table);
  g_vtable.store(&registered->front(), std::memory_order_release);
}

CallbackHandlerNativeSessionListener::CallbackHandlerNativeSessionListener(std::uint64_t handle) : handle_(handle) {
  (void)vtable();
}

CallbackHandlerNativeSessionListener::~CallbackHandlerNativeSessionListener() {
  const auto* table = g_vtable.load(std::memory_order_acquire);
  if (!table || !table->free) return;
  // A destructor must not be left by unwinding, and the program may end the thread inside its
  // callback (a host that shuts down ends the threads that call it). On a worker of the runtime,
  // where the last reference usually goes, the call is therefore queued and made from the
  // worker's loop, which lets such a thread end; elsewhere it is made here.
  if (core::rt::on_worker_thread()) {
    try {
      core::rt::runtime().execute([free = table->free, handle = handle_] { free(handle); });
      return;
    } catch (...) {
      // No room to queue it: call it here after all.
    }
  }
  table->free(handle_);
}

void CallbackHandlerNativeSessionListener::on_event(std::string event_json) {
  const auto& table = vtable();
  GarrulFfiCallStatus status{GARRUL_FFI_CALL_SUCCESS, empty_buffer()};
  std::uint8_t return_slot = 0;
  table.on_event(handle_, buffer_of(event_json), &return_slot, &status);
  if (status.code == GARRUL_FFI_CALL_SUCCESS) return;
  std::string text;
  if (!buffer_problem(status.error_buf) && status.error_buf.data) {
    text.assign(reinterpret_cast<const char*>(status.error_buf.data),
                static_cast<std::size_t>(status.error_buf.length));
    release_buffer(status.error_buf);
  }
  if (status.code == GARRUL_FFI_CALL_ERROR) throw Fault("Callback interface method returned unexpected error");
  throw Fault("Callback interface failure: " + text);
}

ListenerArg::~ListenerArg() {
  if (taken_) return;
  if (const auto* table = g_vtable.load(std::memory_order_acquire); table && table->free) table->free(handle_);
}

std::shared_ptr<NativeSessionListener> ListenerArg::take() {
  auto listener = std::make_shared<CallbackHandlerNativeSessionListener>(handle_);
  taken_ = true;
  return listener;
}

core::rt::Task<void> NativeListenerSink::emit(core::events::TurnEvent event) {
  std::string json;
  json.reserve(128);
  event.to_json(json);
  listener_->on_event(std::move(json));
  co_return;
}

}  // namespace garrul::ffi
