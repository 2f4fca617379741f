#include "support/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

// ICU's macros are the decoder; they follow the standard's rules, maximal
// subparts included. Offsets are 32-bit there: longer texts are walked in
// windows that end on the text's end or well past the sequence read.

namespace support::utf8 {
namespace {

constexpr std::size_t kWindow = std::size_t{1} << 30;

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

namespace detail {

Sequence next_beyond_ascii(std::string_view text, std::size_t at) noexcept {
  const std::string_view rest = text.substr(at, kWindow);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes(rest), i, static_cast<int32_t>(rest.size()), c);
  if (c < 0) return {replacement_character, static_cast<std::size_t>(i), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

void append_beyond_ascii(std::string& out, char32_t scalar) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), error);
  if (error) {
    length = 0;
    U8_APPEND_UNSAFE(buffer, length, replacement_character);
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace detail

Sequence previous(std::string_view text, std::size_t end) noexcept {
  // A sequence is at most four bytes long; the window starts before that.
  const std::size_t start = end > kWindow ? end - kWindow : 0;
  const std::string_view window = text.substr(start, end - start);
  auto i = static_cast<int32_t>(window.size());
  UChar32 c = 0;
  U8_PREV(bytes(window), 0, i, c);
  const auto length = window.size() - static_cast<std::size_t>(i);
  if (c < 0) return {replacement_character, length, false};
  return {static_cast<char32_t>(c), length, true};
}

bool valid(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const Sequence sequence = next(text, at);
    if (!sequence.well_formed) return false;
    at += sequence.length;
  }
  return true;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimmed(std::string_view text, function_ref<bool(char32_t)> drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence sequence = next(text, begin);
    if (!sequence.well_formed || !drop(sequence.scalar)) break;
    begin += sequence.length;
  }
  // What lies before `begin` is whole sequences, so none read backwards reaches past it.
  std::size_t end = text.size();
  while (end > begin) {
    const Sequence sequence = previous(text, end);
    if (!sequence.well_formed || !drop(sequence.scalar)) break;
    end -= sequence.length;
  }
  return text.substr(begin, end - begin);
}

std::string repaired(std::string_view text) {
  if (valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    const Sequence sequence = next(text, at);
    if (sequence.well_formed) {
      out.append(text, at, sequence.length);
    } else {
      append(out, replacement_character);
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace support::utf8
