// The program's listeners: the registered callback table, the wrapper of one listener handle,
// the sink that hands each event to the program as compact JSON, and the families of objects
// whose listeners' callbacks end with the family.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/turn/turn.hpp"
#include "garrul_ffi.h"

namespace garrul::ffi {

void register_vtable(const GarrulFfiNativeSessionListenerVTable* vtable);

// The callbacks owed to the program for the listeners passed to one family of objects: an
// ephemeral manager, or a conversation manager with the sessions it made. When the program frees
// the family's last object, nothing can send through it any more, and the free call returns only
// once the family's callbacks are over: the turns still running get a grace to end by themselves,
// are then cancelled, and every listener has been released (its free called). Callbacks that
// would still come after a further bound (a turn that does not end even so) are dropped.
// Thread safety: any thread; one mutex, never held across a callback or a cancellation.
class ListenerFamily {
 public:
  // Each object of the family joins when it is made and leaves when its last reference goes;
  // leave is true for the last one.
  void join();
  bool leave();
  // Called by the last object to leave. Waits for nothing on the library's own threads (a free
  // made inside a callback), nor once the program has begun to exit. True when it waited and
  // every listener was released; false when it did not wait, or dropped callbacks.
  bool end();

  // The listeners the library holds: added when wrapped, removed once released.
  std::uint64_t add();
  void remove(std::uint64_t id);
  // The turn a listener follows, cancelled if it is still running at the end.
  void follow(std::uint64_t id, core::rt::CancellationToken turn);

  // Around each callback of the family: false when its callbacks are dropped.
  bool enter();
  void leave_call();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t objects_ = 0;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::optional<core::rt::CancellationToken>> live_;
  std::size_t calls_ = 0;
  bool dropped_ = false;
};

// The callback interface as the library sees it.
class NativeSessionListener {
 public:
  virtual ~NativeSessionListener() = default;
  // Throws Fault when the program reports a failure.
  virtual void on_event(std::string event_json) = 0;
};

// One listener handle of the program. Made only while a callback table is registered; its
// destruction calls the table's free slot with the handle, exactly once (unless the program has
// begun to exit, or its family dropped its callbacks).
// Thread safety: on_event may run on several threads at once; the wrapper holds only the handle.
class CallbackHandlerNativeSessionListener final : public NativeSessionListener {
 public:
  CallbackHandlerNativeSessionListener(std::uint64_t handle, std::shared_ptr<ListenerFamily> family);
  ~CallbackHandlerNativeSessionListener() override;
  CallbackHandlerNativeSessionListener(const CallbackHandlerNativeSessionListener&) = delete;
  CallbackHandlerNativeSessionListener& operator=(const CallbackHandlerNativeSessionListener&) = delete;

  void on_event(std::string event_json) override;
  // The turn this listener's call started, for its family's end.
  void follow(const core::turn::TurnHandle& turn);

 private:
  std::uint64_t handle_;
  std::shared_ptr<ListenerFamily> family_;
  std::uint64_t id_;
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
  std::shared_ptr<CallbackHandlerNativeSessionListener> take(std::shared_ptr<ListenerFamily> family);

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
