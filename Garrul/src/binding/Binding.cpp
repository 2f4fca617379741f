/*
 * Wraps the C functions of garrul_ffi.h in C++ calls that throw ClientError when the library
 * reports a failure, except for cancelling a turn, which logs it. In a typical call the texts
 * become library buffers first, the proxy's handle is cloned next, and the status is checked
 * before a returned pointer is wrapped or a returned buffer is copied. The manager factories run
 * the contract check and register the listener callbacks. The methods do not repeat that step, so
 * a proxy built directly from a raw handle needs ensureReady beforehand.
 */
#include "binding/Binding.hpp"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/Log.hpp"
#include "murmelo/garrul/ClientError.hpp"

namespace murmelo::garrul::binding {

namespace {

// Flushes before std::abort, which runs no destructors or exit handlers and need not write out
// buffered output.
[[noreturn]] void contractMismatch(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  clientLog().fault(line);
  std::abort();
}

void checkContract() {
  // The version is compared before the checksums. The first difference aborts, so a differing
  // version hides whatever checksums differ too.
  const std::uint32_t version = garrul_ffi_contract_version();
  if (version != GARRUL_FFI_CONTRACT_VERSION) {
    contractMismatch(
        fmt::format("libgarrul_ffi contract mismatch: garrul_ffi_contract_version is {} in the library, "
                    "{} in this program",
                    version, GARRUL_FFI_CONTRACT_VERSION));
  }
// Each list entry passes five arguments, of which only the first is used: foo compares
// garrul_ffi_checksum_foo() with GARRUL_FFI_CHECKSUM_foo. The width 6 in the format counts the 0x
// prefix, so 0x2a is printed as 0x002a.
#define MURMELO_GARRUL_CHECK_CHECKSUM_(checksum_name, checksum, result, name, params)                      \
  if (const std::uint16_t value = garrul_ffi_checksum_##checksum_name();                                   \
      value != GARRUL_FFI_CHECKSUM_##checksum_name) {                                                      \
    contractMismatch(fmt::format("libgarrul_ffi contract mismatch: garrul_ffi_checksum_" #checksum_name    \
                                 " is {:#06x} in the library, {:#06x} in this program",                    \
                                 value, static_cast<std::uint16_t>(GARRUL_FFI_CHECKSUM_##checksum_name))); \
  }
  GARRUL_FFI_OPERATIONS(MURMELO_GARRUL_CHECK_CHECKSUM_)
  GARRUL_FFI_CALLBACKS(MURMELO_GARRUL_CHECK_CHECKSUM_)
#undef MURMELO_GARRUL_CHECK_CHECKSUM_
}

}  // namespace

void ensureReady() {
  static std::once_flag once;
  // Threads that arrive during the first run wait for it to end, so none goes on before the
  // callbacks are registered. The check has to come first: registering already calls into the
  // library.
  std::call_once(once, [] {
    checkContract();
    // Static, because the library gets the table's address and the table must outlive this lambda.
    static const GarrulFfiNativeSessionListenerVTable table{&ListenerTable::onEvent, &ListenerTable::release};
    garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
  });
}

// --- statuses and buffers ----------------------------------------------------------------------

CallStatus::~CallStatus() { (void)failure(); }

// Takes the failure out of the status: the buffer is freed and the status reset, so a second call,
// such as the one in the destructor, has nothing left to free. A failure code other than
// GARRUL_FFI_CALL_ERROR may yield an empty text, which still differs from no value.
std::optional<std::string> CallStatus::failure() {
  if (status_.code == GARRUL_FFI_CALL_SUCCESS) return std::nullopt;
  const auto code = status_.code;
  std::string text;
  if (status_.error_buf.data) text = takeText(status_.error_buf);
  status_ = GarrulFfiCallStatus{};
  if (text.empty() && code == GARRUL_FFI_CALL_ERROR) text = "the library reported an error without a text";
  return text;
}

void CallStatus::check() {
  // Tests the optional and not its text, so a failure with an empty text throws as well.
  if (auto text = failure()) throw ClientError(*text);
}

TextBuffer::TextBuffer(std::string_view text) {
  // The library's length field is a signed 32-bit number. A text of 2147483647 bytes passes; one
  // byte more would not survive the cast below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw ClientError(
        fmt::format("a text of {} bytes is over the library's limit of {} bytes", text.size(), INT32_MAX));
  }
  const GarrulFfiBorrowedBytes bytes{static_cast<std::int32_t>(text.size()),
                                     reinterpret_cast<const std::uint8_t*>(text.data())};
  CallStatus status;
  buffer_ = garrul_ffi_buffer_from_bytes(bytes, status.get());
  status.check();
}

TextBuffer::~TextBuffer() {
  // After give() the data pointer is null and the call owns the buffer. A buffer is still held
  // here when something threw before the call, for example the conversion of a second text.
  if (!buffer_.data) return;
  CallStatus status;
  garrul_ffi_buffer_free(buffer_, status.get());
}

std::string takeText(GarrulFfiByteBuffer buffer) {
  if (!buffer.data) return {};
  // Copies by length, so zero bytes inside the text are kept. The copy must be made before the
  // buffer is freed.
  std::string text(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(buffer.length));
  // A plain status, since CallStatus itself uses takeText to free its failure text.
  GarrulFfiCallStatus status{};
  garrul_ffi_buffer_free(buffer, &status);
  if (status.code != GARRUL_FFI_CALL_SUCCESS && status.error_buf.data) {
    // Not expected: the library refused its own buffer. Its failure text is freed all the same.
    GarrulFfiCallStatus ignored{};
    garrul_ffi_buffer_free(status.error_buf, &ignored);
  }
  return text;
}

// --- handles ------------------------------------------------------------------------------------

void logHandleFailure(const char* what, const char* objectName, const std::string& text) {
  clientLog().error(fmt::format("{} of {} failed: {}", what, objectName, text));
}

namespace {
// Relaxed order is enough: the number is only counted and read, and no other data depends on it.
std::atomic<std::uint64_t> g_cancels{0};
}  // namespace

std::uint64_t turnCancelCount() { return g_cancels.load(std::memory_order_relaxed); }

void NativeTurnHandle::cancel() noexcept {
  // Counted before the clone, so requests that fail are included.
  g_cancels.fetch_add(1, std::memory_order_relaxed);
  try {
    // Cloning can throw, and this method is noexcept, so the clone is made inside the try block.
    GarrulFfiNativeTurnHandle* self = handle_.clone();
    CallStatus status;
    garrul_ffi_fn_method_nativeturnhandle_cancel(self, status.get());
    if (auto failure = status.failure()) clientLog().error("cancel of a turn failed: " + *failure);
  } catch (const std::exception& e) {
    clientLog().error(std::string("cancel of a turn failed: ") + e.what());
  }
}

namespace {

// Makes one streaming call: the texts are lowered first, then the listener is registered and the
// handle cloned, and everything is handed over in the call itself.
template <class H, class Call>
NativeTurnHandle streamingCall(const Handle<H>& handle, std::shared_ptr<NativeSessionListener> listener, Call call) {
  // Registered before the call, so an event delivered while the call is still running already
  // finds its listener. If the clone below throws, the destructor of arg removes the entry again.
  ListenerArg arg(std::move(listener));
  H* self = handle.clone();
  CallStatus status;
  // From give() on, the library is responsible for releasing the listener, so a failed status must
  // not lead to a second removal here.
  GarrulFfiNativeTurnHandle* turn = call(self, arg.give(), status.get());
  status.check();
  return NativeTurnHandle(turn);
}

}  // namespace

// --- NativeEphemeralManager -----------------------------------------------------------------------

std::unique_ptr<NativeEphemeralManager> NativeEphemeralManager::claude(std::string_view executableJSON,
                                                                       std::string_view permissionConfigJSON) {
  // Must precede the text buffers, whose construction already calls the library.
  ensureReady();
  TextBuffer executable(executableJSON), permissions(permissionConfigJSON);
  CallStatus status;
  auto* handle = garrul_ffi_fn_func_new_claude_ephemeral_manager(executable.give(), permissions.give(), status.get());
  // Throws before the pointer is wrapped, so a failed call yields no proxy.
  status.check();
  return std::make_unique<NativeEphemeralManager>(handle);
}

std::unique_ptr<NativeEphemeralManager> NativeEphemeralManager::mock(std::string_view permissionConfigJSON) {
  ensureReady();
  TextBuffer permissions(permissionConfigJSON);
  CallStatus status;
  auto* handle = garrul_ffi_fn_func_new_mock_ephemeral_manager(permissions.give(), status.get());
  status.check();
  return std::make_unique<NativeEphemeralManager>(handle);
}

NativeTurnHandle NativeEphemeralManager::send(std::string_view input, std::shared_ptr<NativeSessionListener> listener) {
  TextBuffer text(input);
  // The buffer is given up only inside the lambda, at the moment of the call. If registering the
  // listener or cloning fails, text still owns it and frees it. Here id is the listener's number
  // in the table.
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t id, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativeephemeralmanager_send(self, text.give(), id, s);
  });
}

NativeTurnHandle NativeEphemeralManager::answerQuestion(std::string_view questionID, std::string_view answersJSON,
                                                        std::shared_ptr<NativeSessionListener> listener) {
  TextBuffer id(questionID), answers(answersJSON);
  // In this lambda l is the listener's number, while id is the buffer with the question's text.
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t l, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativeephemeralmanager_answer_question(self, id.give(), answers.give(), l, s);
  });
}

NativeTurnHandle NativeEphemeralManager::answerPermission(std::string_view requestID, std::string_view decisionJSON,
                                                          std::shared_ptr<NativeSessionListener> listener) {
  TextBuffer id(requestID), decision(decisionJSON);
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t l, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativeephemeralmanager_answer_permission(self, id.give(), decision.give(), l, s);
  });
}

std::string NativeEphemeralManager::snapshotJSON() {
  auto* self = handle_.clone();
  CallStatus status;
  auto out = garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json(self, status.get());
  // The returned buffer is read only after a successful status; takeText then copies and frees it.
  status.check();
  return takeText(out);
}

// --- NativeSession --------------------------------------------------------------------------------

NativeTurnHandle NativeSession::send(std::string_view input, std::shared_ptr<NativeSessionListener> listener) {
  TextBuffer text(input);
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t id, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativesession_send(self, text.give(), id, s);
  });
}

NativeTurnHandle NativeSession::answerQuestion(std::string_view questionID, std::string_view answersJSON,
                                               std::shared_ptr<NativeSessionListener> listener) {
  TextBuffer id(questionID), answers(answersJSON);
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t l, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativesession_answer_question(self, id.give(), answers.give(), l, s);
  });
}

NativeTurnHandle NativeSession::answerPermission(std::string_view requestID, std::string_view decisionJSON,
                                                 std::shared_ptr<NativeSessionListener> listener) {
  // Both texts are converted before the listener is registered, so an oversized decision throws
  // with no table entry to undo.
  TextBuffer id(requestID), decision(decisionJSON);
  return streamingCall(handle_, std::move(listener), [&](auto* self, std::uint64_t l, GarrulFfiCallStatus* s) {
    return garrul_ffi_fn_method_nativesession_answer_permission(self, id.give(), decision.give(), l, s);
  });
}

std::string NativeSession::snapshotJSON() {
  auto* self = handle_.clone();
  CallStatus status;
  auto out = garrul_ffi_fn_method_nativesession_snapshot_json(self, status.get());
  status.check();
  return takeText(out);
}

// --- NativeConversationManager ----------------------------------------------------------------------

std::unique_ptr<NativeConversationManager> NativeConversationManager::claude(std::string_view storageDirectory,
                                                                             std::string_view executable) {
  ensureReady();
  TextBuffer dir(storageDirectory), program(executable);
  CallStatus status;
  auto* handle = garrul_ffi_fn_func_new_claude_manager(dir.give(), program.give(), status.get());
  status.check();
  return std::make_unique<NativeConversationManager>(handle);
}

std::unique_ptr<NativeConversationManager> NativeConversationManager::mock(std::string_view storageDirectory) {
  ensureReady();
  TextBuffer dir(storageDirectory);
  CallStatus status;
  auto* handle = garrul_ffi_fn_func_new_mock_manager(dir.give(), status.get());
  status.check();
  return std::make_unique<NativeConversationManager>(handle);
}

std::unique_ptr<NativeSession> NativeConversationManager::createWithConfig(std::string_view workingDirectory,
                                                                           std::string_view permissionConfigJSON) {
  TextBuffer cwd(workingDirectory), permissions(permissionConfigJSON);
  // Cloned after the texts on purpose: the clone is a raw pointer without an owner, and a text
  // that threw after it would leak the reference.
  auto* self = handle_.clone();
  CallStatus status;
  auto* session = garrul_ffi_fn_method_nativeconversationmanager_create_with_config(self, cwd.give(),
                                                                                    permissions.give(), status.get());
  status.check();
  // The session proxy owns a handle of its own, separate from the manager's.
  return std::make_unique<NativeSession>(session);
}

std::unique_ptr<NativeSession> NativeConversationManager::resume(std::string_view sessionID) {
  // The identifier is passed on unparsed; a refusal by the library arrives through the status as
  // ClientError.
  TextBuffer id(sessionID);
  auto* self = handle_.clone();
  CallStatus status;
  auto* session = garrul_ffi_fn_method_nativeconversationmanager_resume(self, id.give(), status.get());
  status.check();
  return std::make_unique<NativeSession>(session);
}

}  // namespace murmelo::garrul::binding
