// The mechanics of the C boundary: library-owned byte buffers, call status, the guard that turns
// any failure of an operation into status code 2, and the lifting of text arguments.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "garrul/core/rt/task.hpp"
#include "garrul_ffi.h"

namespace garrul::ffi {

// A failure of an operation's body; its text becomes the status text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "context: error".
[[noreturn]] void fail_with(std::string_view context, std::string_view error);

GarrulFfiByteBuffer empty_buffer() noexcept;
// A new library-owned buffer holding a copy of the bytes; throws std::bad_alloc.
GarrulFfiByteBuffer buffer_of(std::string_view bytes);
// Null when the buffer is well formed, else why not.
const char* buffer_problem(const GarrulFfiByteBuffer& b) noexcept;
void release_buffer(GarrulFfiByteBuffer& b) noexcept;
// An empty buffer with room for `capacity` bytes; throws std::bad_alloc.
GarrulFfiByteBuffer allocate_buffer(std::uint64_t capacity);
// The same bytes in a buffer with room for `additional` more; the old buffer is consumed.
GarrulFfiByteBuffer grow_buffer(GarrulFfiByteBuffer b, std::uint64_t additional);

void set_success(GarrulFfiCallStatus* status) noexcept;
void set_failure(GarrulFfiCallStatus* status, std::string_view text) noexcept;

// Runs an operation's body: on success the result is returned and the status says 0; any
// exception sets code 2 with its text ("Unknown panic!" for one that carries none) and the
// result is the zero value of its type. The one thing let through is the end of the calling
// thread, when the program ends it inside a callback (pthread_exit).
template <class R, class F>
R guarded(GarrulFfiCallStatus* status, F&& body) {
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      set_success(status);
      return;
    } else {
      R r = body();
      set_success(status);
      return r;
    }
  } catch (const std::exception& e) {
    set_failure(status, e.what());
  } catch (...) {
    garrul::core::rt::detail::rethrow_if_thread_exit();
    set_failure(status, "Unknown panic!");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// A text argument: owns the buffer the caller handed over and frees it on every path out of the
// call. Checking happens in text(), once every argument has been taken over, so a bad argument
// never leaks the others.
class TextArg {
 public:
  TextArg(GarrulFfiByteBuffer b, const char* name) noexcept : b_(b), name_(name) {}
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  ~TextArg() {
    if (!buffer_problem(b_)) release_buffer(b_);
  }
  // The bytes as text; a malformed buffer or invalid UTF-8 is a fault.
  std::string text() const;
  // The text as a file name or path: a NUL in it, which the system would take for its end, is a
  // fault too.
  std::string path() const;

 private:
  GarrulFfiByteBuffer b_;
  const char* name_;
};

}  // namespace garrul::ffi
