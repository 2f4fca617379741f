#include "abi.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace garrul::ffi {

namespace {

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      cp = b0 & 0x07;
    } else
      return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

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
  if (!valid_utf8(bytes)) throw Fault(fmt::format("invalid UTF-8 in argument {}", name_));
  return std::string(bytes);
}

}  // namespace garrul::ffi
