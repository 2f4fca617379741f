// The program's listeners: the registered callback table, the wrapper of one listener handle,
// and the sink that hands each event to the program as compact JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "garrul/core/turn/turn.hpp"
#include "garrul_ffi.h"

namespace garrul::ffi {

void register_vtable(const GarrulFfiNativeSessionListenerVTable* vtable);

// The callback interface as the library sees it.
class NativeSessionListener {
 public:
  virtual ~NativeSessionListener() = default;
  // Throws Fault when the program reports a failure.
  virtual void on_event(std::string event_json) = 0;
};

// One listener handle of the program. Made only while a callback table is registered; its
// destruction calls the table's free slot with the handle, exactly once.
// Thread safety: on_event may run on several threads at once; the wrapper holds only the handle.
class CallbackHandlerNativeSessionListener final : public NativeSessionListener {
 public:
  explicit CallbackHandlerNativeSessionListener(std::uint64_t handle);
  ~CallbackHandlerNativeSessionListener() override;
  CallbackHandlerNativeSessionListener(const CallbackHandlerNativeSessionListener&) = delete;
  CallbackHandlerNativeSessionListener& operator=(const CallbackHandlerNativeSessionListener&) = delete;

  void on_event(std::string event_json) override;

 private:
  std::uint64_t handle_;
};

// A listener handle passed into an operation. The library owns it from the call on: take()
// wraps it for the core (a fault when no table is registered); a handle never taken is released
// when the call ends.
class ListenerArg {
 public:
  explicit ListenerArg(std::uint64_t handle) noexcept : handle_(handle) {}
  ListenerArg(const ListenerArg&) = delete;
  ListenerArg& operator=(const ListenerArg&) = delete;
  ~ListenerArg();
  std::shared_ptr<NativeSessionListener> take();

 private:
  std::uint64_t handle_;
  bool taken_ = false;
};

// Writes each event as compact JSON and calls the listener with it, on the thread that emits.
// Thread safety: as its listener; it keeps no state between events.
class NativeListenerSink final : public core::turn::TurnSink {
 public:
  explicit NativeListenerSink(std::shared_ptr<NativeSessionListener> listener) : listener_(std::move(listener)) {}
  core::rt::Task<void> emit(core::events::TurnEvent event) override;

 private:
  std::shared_ptr<NativeSessionListener> listener_;
};

}  // namespace garrul::ffi
