#include "listener.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <forward_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"
#include "garrul/core/log/log.hpp"
#include "garrul/core/rt/host_calls.hpp"
#include "garrul/core/rt/runtime.hpp"

namespace garrul::ffi {

namespace {

// How long the turns of a freed family get to end by themselves before they are cancelled, how
// long cancelled turns get to end (the agent's interrupt grace and its termination, on a busy
// machine), and how long callbacks in progress then get to return.
constexpr auto kFinishGrace = std::chrono::seconds(10);
constexpr auto kCancelBound = std::chrono::seconds(30);
constexpr auto kCallsBound = std::chrono::seconds(1);
// How long a normal exit waits for the callbacks that are running when it begins.
constexpr auto kExitCallsBound = std::chrono::seconds(1);

// Registrations are rare and a table may still be in use on another thread when the next one
// arrives, so every registered copy is kept for the life of the process.
std::atomic<const GarrulFfiNativeSessionListenerVTable*> g_vtable{nullptr};
// What was wrong with the table registered last, when it was refused; null while the last one
// was taken. A refused table is never called: listeners handed over before it keep the table
// they came with, and operations refuse new listeners until a whole table arrives.
std::atomic<const char*> g_refused{nullptr};

const GarrulFfiNativeSessionListenerVTable& vtable() {
  const auto* table = g_vtable.load(std::memory_order_acquire);
  if (!table) throw Fault("the foreign callback table is not set: register it before passing a listener");
  return *table;
}

// One call into the program, made only while the program is not exiting and the listener's
// family has not dropped its callbacks.
class Callback {
 public:
  explicit Callback(ListenerFamily* family) : family_(family) {
    if (!host_.admitted()) return;
    admitted_ = !family_ || family_->enter();
    entered_ = admitted_ && family_;
  }
  // Also when the program ends the thread inside the call.
  ~Callback() {
    if (entered_) family_->leave_call();
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  bool admitted() const noexcept { return admitted_; }

 private:
  core::rt::HostCall host_;
  ListenerFamily* family_;
  bool admitted_ = false;
  bool entered_ = false;
};

void release(GarrulFfiNativeSessionListenerFree free, std::uint64_t handle,
             const std::shared_ptr<ListenerFamily>& family, std::uint64_t id) {
  // The family learns of the release also when the program ends the thread inside free.
  struct Removed {
    const std::shared_ptr<ListenerFamily>& family;
    std::uint64_t id;
    ~Removed() {
      if (family) family->remove(id);
    }
  } removed{family, id};
  Callback call(family.get());
  if (free && call.admitted()) free(handle);
}

}  // namespace

void register_vtable(const GarrulFfiNativeSessionListenerVTable* table) {
  // The registration has no status to fail with: the operation that takes the next listener
  // says why instead.
  const char* refused = !table             ? "it is null"
                        : !table->on_event ? "its on_event slot is null"
                        : !table->free     ? "its free slot is null"
                                           : nullptr;
  g_refused.store(refused, std::memory_order_release);
  if (refused) return;
  // Never destroyed: worker threads may still release listeners while the process exits.
  static auto* mutex = new std::mutex;
  static auto* registered = new std::forward_list<GarrulFfiNativeSessionListenerVTable>;
  std::lock_guard lock(*mutex);
  static const bool closed_at_exit = [] {
    // Nothing calls the program once it has begun to exit (a program without agents, whose
    // exit the agents' handler does not see), also by quick_exit.
    const auto close = [] { core::rt::close_host_calls(kExitCallsBound); };
    return std::atexit(close) == 0 && std::at_quick_exit(close) == 0;
  }();
  (void)closed_at_exit;
  const auto* current = g_vtable.load(std::memory_order_acquire);
  if (current && current->on_event == table->on_event && current->free == table->free) return;
  registered->push_front(*table);
  g_vtable.store(&registered->front(), std::memory_order_release);
}

// --- families -----------------------------------------------------------------------------------

void ListenerFamily::join() {
  std::lock_guard lock(mutex_);
  ++objects_;
}

bool ListenerFamily::leave() {
  std::lock_guard lock(mutex_);
  return --objects_ == 0;
}

std::uint64_t ListenerFamily::add() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_id_;
  live_.emplace(id, std::nullopt);
  return id;
}

void ListenerFamily::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
  changed_.notify_all();
}

void ListenerFamily::follow(std::uint64_t id, core::rt::CancellationToken turn) {
  std::lock_guard lock(mutex_);
  if (auto it = live_.find(id); it != live_.end()) it->second = std::move(turn);
}

bool ListenerFamily::enter() {
  std::lock_guard lock(mutex_);
  if (dropped_) return false;
  ++calls_;
  return true;
}

void ListenerFamily::leave_call() {
  std::lock_guard lock(mutex_);
  --calls_;
  changed_.notify_all();
}

bool ListenerFamily::end() {
  // A free made inside a callback cannot wait for the callback it is in; after the program has
  // begun to exit, no callback is made anyway.
  if (core::rt::in_runtime() || core::rt::host_exiting()) return false;
  std::unique_lock lock(mutex_);
  const auto released = [&] { return live_.empty(); };
  if (changed_.wait_for(lock, kFinishGrace, released)) return true;
  std::vector<core::rt::CancellationToken> running;
  for (const auto& [id, turn] : live_) {
    if (turn) running.push_back(*turn);
  }
  lock.unlock();
  core::log::write(core::log::Level::Warn, "garrul_ffi",
                   "freed with turns still running: cancelling " + std::to_string(running.size()));
  for (const auto& turn : running) turn.cancel();
  lock.lock();
  if (changed_.wait_for(lock, kCancelBound, released)) return true;
  dropped_ = true;
  const std::size_t left = live_.size();
  changed_.wait_for(lock, kCallsBound, [&] { return calls_ == 0; });
  lock.unlock();
  core::log::write(
      core::log::Level::Error, "garrul_ffi",
      "freed with turns that do not end: the callbacks of " + std::to_string(left) + " listeners are dropped");
  return false;
}

// --- listeners ----------------------------------------------------------------------------------

CallbackHandlerNativeSessionListener::CallbackHandlerNativeSessionListener(std::uint64_t handle,
                                                                           std::shared_ptr<ListenerFamily> family)
    : handle_(handle), family_(std::move(family)) {
  if (const char* refused = g_refused.load(std::memory_order_acquire)) {
    throw Fault(std::string("the foreign callback table was refused: ") + refused);
  }
  (void)vtable();
  id_ = family_ ? family_->add() : 0;
}

CallbackHandlerNativeSessionListener::~CallbackHandlerNativeSessionListener() {
  const auto* table = g_vtable.load(std::memory_order_acquire);
  const auto free = table ? table->free : nullptr;
  // A destructor must not be left by unwinding, and the program may end the thread inside its
  // callback (a host that shuts down ends the threads that call it). On a worker of the runtime,
  // where the last reference usually goes, the call is therefore queued and made from the
  // worker's loop, which lets such a thread end; elsewhere it is made here.
  if (core::rt::on_worker_thread()) {
    try {
      core::rt::runtime().execute(
          [free, handle = handle_, family = family_, id = id_] { release(free, handle, family, id); });
      return;
    } catch (...) {
      // No room to queue it: call it here after all.
    }
  }
  release(free, handle_, family_, id_);
}

void CallbackHandlerNativeSessionListener::on_event(std::string event_json) {
  const auto& table = vtable();
  Callback call(family_.get());
  // The program has begun to exit, or has freed the family long ago: nobody is listening.
  if (!call.admitted()) return;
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

void CallbackHandlerNativeSessionListener::follow(const core::turn::TurnHandle& turn) {
  if (family_) family_->follow(id_, turn.token());
}

ListenerArg::~ListenerArg() {
  if (taken_) return;
  const auto* table = g_vtable.load(std::memory_order_acquire);
  release(table ? table->free : nullptr, handle_, nullptr, 0);
}

std::shared_ptr<CallbackHandlerNativeSessionListener> ListenerArg::take(std::shared_ptr<ListenerFamily> family) {
  auto listener = std::make_shared<CallbackHandlerNativeSessionListener>(handle_, std::move(family));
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
