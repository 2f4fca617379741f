/*
 * Moves bytes and errors across the C boundary in malloc'd buffers and a call status. buffer_of
 * and allocate_buffer make the buffers, grow_buffer resizes them and release_buffer frees them, so
 * they all have to stay with the malloc family. An empty buffer is zero sizes with null data,
 * which buffer_problem accepts as well formed. Text arguments pass buffer_problem first and then a
 * UTF-8 check; a failure is thrown as a Fault, whose text ends up in set_failure.
 */
#include "abi.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace garrul::ffi {

void fail_with(std::string_view context, std::string_view error) { throw Fault(fmt::format("{}: {}", context, error)); }

GarrulFfiByteBuffer empty_buffer() noexcept { return GarrulFfiByteBuffer{0, 0, nullptr}; }

GarrulFfiByteBuffer buffer_of(std::string_view bytes) {
  if (bytes.empty()) return empty_buffer();
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (!data) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return GarrulFfiByteBuffer{bytes.size(), bytes.size(), data};
}

const char* buffer_problem(const GarrulFfiByteBuffer& b) noexcept {
  if (b.length > b.capacity) return "length exceeds capacity";
  if (!b.data && (b.capacity != 0 || b.length != 0)) return "null data with a non-zero size";
  return nullptr;
}

void release_buffer(GarrulFfiByteBuffer& b) noexcept {
  std::free(b.data);
  b = empty_buffer();
}

GarrulFfiByteBuffer allocate_buffer(std::uint64_t capacity) {
  if (capacity == 0) return empty_buffer();
  if (capacity > SIZE_MAX) throw std::bad_alloc();
  auto* data = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(capacity)));
  if (!data) throw std::bad_alloc();
  return GarrulFfiByteBuffer{capacity, 0, data};
}

// Reallocates only when the spare room is too small, and then to the exact size: with length 3 and
// capacity 8, 5 more bytes return the same buffer, while 6 more reallocate to 9. The first check
// keeps the sum from wrapping past 64 bits.
GarrulFfiByteBuffer grow_buffer(GarrulFfiByteBuffer b, std::uint64_t additional) {
  if (additional > UINT64_MAX - b.length) throw std::bad_alloc();
  const std::uint64_t needed = b.length + additional;
  if (needed <= b.capacity) return b;
  if (needed > SIZE_MAX) throw std::bad_alloc();
  auto* data = static_cast<std::uint8_t*>(std::realloc(b.data, static_cast<std::size_t>(needed)));
  if (!data) throw std::bad_alloc();  // the old buffer is still the caller's
  return GarrulFfiByteBuffer{needed, b.length, data};
}

void set_success(GarrulFfiCallStatus* status) noexcept {
  if (status) status->code = GARRUL_FFI_CALL_SUCCESS;
}

// The code is set before the text is copied, so a failed allocation still reports the failure, and
// the catch keeps the noexcept promise.
void set_failure(GarrulFfiCallStatus* status, std::string_view text) noexcept {
  if (!status) return;
  status->code = GARRUL_FFI_CALL_UNEXPECTED_ERROR;
  try {
    status->error_buf = buffer_of(text);
  } catch (...) {
    status->error_buf = empty_buffer();  // no text could be made
  }
}

std::string TextArg::text() const {
  if (const char* problem = buffer_problem(b_)) {
    throw Fault(fmt::format("invalid buffer for argument {}: {}", name_, problem));
  }
  std::string_view bytes(reinterpret_cast<const char*>(b_.data), static_cast<std::size_t>(b_.length));
  if (!support::utf8::valid(bytes)) throw Fault(fmt::format("invalid UTF-8 in argument {}", name_));
  return std::string(bytes);
}

std::string TextArg::path() const {
  std::string text = this->text();
  if (text.find('\0') != std::string::npos) throw Fault(fmt::format("NUL byte in argument {}", name_));
  return text;
}

}  // namespace garrul::ffi
