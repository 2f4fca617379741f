// The binding layer over garrul_ffi.h: the contract check, text buffers, call statuses, and one
// proxy per exported object that owns one handle, clones it for every method call (a method
// consumes one reference) and frees it when destroyed.
//
// Thread safety: distinct proxies may be used on any threads; one proxy's methods may be called
// from several threads at once (the library's objects are thread-safe; the proxy only reads its
// handle).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/ListenerTable.hpp"
#include "garrul_ffi.h"

namespace murmelo::garrul::binding {

// On first use, once per process: compares the library's contract version and every checksum with
// the constants of garrul_ffi.h and registers the callback table. A mismatch writes one line naming
// the operation and both values to standard error and to the log, then aborts.
void ensureReady();

// The status of one call. A failure text the library wrote is freed with the status.
class CallStatus {
 public:
  CallStatus() = default;
  ~CallStatus();
  CallStatus(const CallStatus&) = delete;
  CallStatus& operator=(const CallStatus&) = delete;

  GarrulFfiCallStatus* get() { return &status_; }
  // Throws ClientError with the library's failure text when the call failed.
  void check();
  // The failure text, or none when the call succeeded.
  std::optional<std::string> failure();

 private:
  GarrulFfiCallStatus status_{};
};

// A text handed to the library: a buffer made by garrul_ffi_buffer_from_bytes, freed here unless a
// call took it over. A text over INT32_MAX bytes is refused with ClientError.
class TextBuffer {
 public:
  explicit TextBuffer(std::string_view text);
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  // Hands the buffer to a call, which frees it.
  GarrulFfiByteBuffer give() { return std::exchange(buffer_, GarrulFfiByteBuffer{}); }

 private:
  GarrulFfiByteBuffer buffer_{};
};

// The text of a buffer the library returned; the buffer is freed.
std::string takeText(GarrulFfiByteBuffer buffer);

// A listener handed to a call: registered in the listener table until the call takes it. The
// library then releases it exactly once, also when the call fails.
class ListenerArg {
 public:
  explicit ListenerArg(std::shared_ptr<NativeSessionListener> listener)
      : id_(ListenerTable::shared().insert(std::move(listener))) {}
  ~ListenerArg() {
    if (id_) ListenerTable::shared().remove(id_);
  }
  ListenerArg(const ListenerArg&) = delete;
  ListenerArg& operator=(const ListenerArg&) = delete;
  std::uint64_t give() { return std::exchange(id_, 0); }

 private:
  std::uint64_t id_;
};

template <class H>
struct HandleOps;

void logHandleFailure(const char* what, const char* objectName, const std::string& text);

#define MURMELO_GARRUL_HANDLE_OPS_(Type, object)                                                           \
  template <>                                                                                              \
  struct HandleOps<GarrulFfi##Type> {                                                                      \
    static constexpr const char* kName = #Type;                                                            \
    static GarrulFfi##Type* clone(GarrulFfi##Type* h, GarrulFfiCallStatus* s) {                            \
      return garrul_ffi_fn_clone_##object(h, s);                                                           \
    }                                                                                                      \
    static void release(GarrulFfi##Type* h, GarrulFfiCallStatus* s) { garrul_ffi_fn_free_##object(h, s); } \
  };
MURMELO_GARRUL_HANDLE_OPS_(NativeConversationManager, nativeconversationmanager)
MURMELO_GARRUL_HANDLE_OPS_(NativeSession, nativesession)
MURMELO_GARRUL_HANDLE_OPS_(NativeEphemeralManager, nativeephemeralmanager)
MURMELO_GARRUL_HANDLE_OPS_(NativeTurnHandle, nativeturnhandle)
#undef MURMELO_GARRUL_HANDLE_OPS_

// One owned reference to an exported object.
template <class H>
class Handle {
 public:
  explicit Handle(H* handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (!handle_) return;
    CallStatus status;
    HandleOps<H>::release(handle_, status.get());
    if (auto failure = status.failure()) logHandleFailure("free", HandleOps<H>::kName, *failure);
  }
  // A new reference, for one method call.
  H* clone() const {
    CallStatus status;
    H* copy = HandleOps<H>::clone(handle_, status.get());
    status.check();
    return copy;
  }

 private:
  H* handle_;
};

// How many times this process asked the library to cancel a turn (for the tests).
std::uint64_t turnCancelCount();

class NativeTurnHandle {
 public:
  explicit NativeTurnHandle(GarrulFfiNativeTurnHandle* handle) : handle_(handle) {}
  // Requests cancellation of the turn; a failure is only logged.
  void cancel() noexcept;

 private:
  Handle<GarrulFfiNativeTurnHandle> handle_;
};

class NativeEphemeralManager {
 public:
  static std::unique_ptr<NativeEphemeralManager> claude(std::string_view executableJSON,
                                                        std::string_view permissionConfigJSON);
  static std::unique_ptr<NativeEphemeralManager> mock(std::string_view permissionConfigJSON);
  explicit NativeEphemeralManager(GarrulFfiNativeEphemeralManager* handle) : handle_(handle) {}

  NativeTurnHandle send(std::string_view input, std::shared_ptr<NativeSessionListener> listener);
  NativeTurnHandle answerQuestion(std::string_view questionID, std::string_view answersJSON,
                                  std::shared_ptr<NativeSessionListener> listener);
  NativeTurnHandle answerPermission(std::string_view requestID, std::string_view decisionJSON,
                                    std::shared_ptr<NativeSessionListener> listener);
  std::string snapshotJSON();

 private:
  Handle<GarrulFfiNativeEphemeralManager> handle_;
};

class NativeSession {
 public:
  explicit NativeSession(GarrulFfiNativeSession* handle) : handle_(handle) {}

  NativeTurnHandle send(std::string_view input, std::shared_ptr<NativeSessionListener> listener);
  NativeTurnHandle answerQuestion(std::string_view questionID, std::string_view answersJSON,
                                  std::shared_ptr<NativeSessionListener> listener);
  NativeTurnHandle answerPermission(std::string_view requestID, std::string_view decisionJSON,
                                    std::shared_ptr<NativeSessionListener> listener);
  std::string snapshotJSON();

 private:
  Handle<GarrulFfiNativeSession> handle_;
};

class NativeConversationManager {
 public:
  static std::unique_ptr<NativeConversationManager> claude(std::string_view storageDirectory,
                                                           std::string_view executable);
  static std::unique_ptr<NativeConversationManager> mock(std::string_view storageDirectory);
  explicit NativeConversationManager(GarrulFfiNativeConversationManager* handle) : handle_(handle) {}

  std::unique_ptr<NativeSession> createWithConfig(std::string_view workingDirectory,
                                                  std::string_view permissionConfigJSON);
  std::unique_ptr<NativeSession> resume(std::string_view sessionID);

 private:
  Handle<GarrulFfiNativeConversationManager> handle_;
};

}  // namespace murmelo::garrul::binding
