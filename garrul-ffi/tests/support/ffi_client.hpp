// A client of libgarrul_ffi written against garrul_ffi.h alone, the way a foreign program drives
// it: call statuses, text buffers, handles that are cloned for each method call, and a listener
// registry behind the callback table.
//
// The library keeps one callback table per process. A process uses either this harness's table
// (register_table()) or the program's own binding layer, not both at the same time: whichever
// registered last receives every listener's events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "garrul_ffi.h"

namespace garrul::ffi::testing {

// The status of one call; taking its address clears it for the next call. The failure text, when
// there is one, is freed with the status.
class Status {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  GarrulFfiCallStatus* operator&();
  int code() const { return s_.code; }
  bool ok() const { return s_.code == 0; }
  // The failure text (the buffer is freed).
  std::string text();

 private:
  void clear();
  GarrulFfiCallStatus s_;
};

// A library buffer holding `text`.
GarrulFfiByteBuffer buf(const std::string& text);
// The buffer's bytes; the buffer is freed.
std::string take(GarrulFfiByteBuffer b);

// The events one listener handle received. Thread safety: on_event appends under `mutex`; the
// readers below take it too.
struct Listener {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  // Runs inside on_event; may set a failure on the status.
  std::function<void(const std::string&, GarrulFfiCallStatus*)> hook;

  // Waits until some event contains `needle`; the default bound is one that only an event that
  // never comes misses, also on a slow, busy machine.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The "type" of every event so far.
  std::vector<std::string> types();
  std::size_t count();
};

// Registers the harness's callback table (again, when another one replaced it).
void register_table();
// A new listener handle with its record.
std::pair<std::uint64_t, std::shared_ptr<Listener>> listener();
// How often the library released `handle`.
int frees(std::uint64_t handle);
// Waits up to 30 seconds for the library to release `handle`; true when it did so exactly once.
bool wait_freed(std::uint64_t handle);

// Objects as the program holds them: methods get a clone of the handle, the destructor frees it.
template <class H, H* (*Clone)(H*, GarrulFfiCallStatus*), void (*Free)(H*, GarrulFfiCallStatus*)>
class Owned {
 public:
  explicit Owned(H* h = nullptr) noexcept : h(h) {}
  Owned(Owned&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      release();
      h = std::exchange(other.h, nullptr);
    }
    return *this;
  }
  ~Owned() { release(); }
  void release() {
    GarrulFfiCallStatus s{};
    if (h) Free(h, &s);
    if (s.error_buf.data) {
      GarrulFfiCallStatus ignored{};
      garrul_ffi_buffer_free(s.error_buf, &ignored);
    }
    h = nullptr;
  }
  // A new reference, for one method call.
  H* self() const {
    GarrulFfiCallStatus s{};
    return Clone(h, &s);
  }

  H* h;
};

using Manager = Owned<GarrulFfiNativeConversationManager, garrul_ffi_fn_clone_nativeconversationmanager,
                      garrul_ffi_fn_free_nativeconversationmanager>;
using Session = Owned<GarrulFfiNativeSession, garrul_ffi_fn_clone_nativesession, garrul_ffi_fn_free_nativesession>;
using Ephemeral = Owned<GarrulFfiNativeEphemeralManager, garrul_ffi_fn_clone_nativeephemeralmanager,
                        garrul_ffi_fn_free_nativeephemeralmanager>;

struct Turn
    : Owned<GarrulFfiNativeTurnHandle, garrul_ffi_fn_clone_nativeturnhandle, garrul_ffi_fn_free_nativeturnhandle> {
  using Owned::Owned;
  // Cancels the turn; the call's status code.
  int cancel();
};

// One self-test scenario's transcript from the exported runner; the failure text is thrown as
// std::runtime_error.
std::string run_scenario(const std::string& name);

}  // namespace garrul::ffi::testing
