// UTF-8 checks, decoding and repair, by the Unicode standard's rules: a
// well-formed sequence encodes a scalar value (no overlong forms, no
// surrogates, nothing past U+10FFFF); an ill-formed one is passed over by its
// maximal subpart, the stretch one U+FFFD stands for when text is repaired.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/function_ref.hpp"

namespace support::utf8 {

inline constexpr char32_t replacement_character = 0xFFFD;

// Whether the whole text is well-formed.
bool valid(std::string_view text) noexcept;

// One sequence: its scalar and its length in bytes. For an ill-formed one,
// `well_formed` is false, `scalar` is U+FFFD and `length` (at least 1) is its
// maximal subpart.
struct Sequence {
  char32_t scalar = replacement_character;
  std::size_t length = 0;
  bool well_formed = false;
};

namespace detail {
Sequence next_beyond_ascii(std::string_view text, std::size_t at) noexcept;
void append_beyond_ascii(std::string& out, char32_t scalar);
}  // namespace detail

// The sequence that starts at text[at] (`at` inside the text). ASCII is
// decoded inline: text walks take this once per character.
inline Sequence next(std::string_view text, std::size_t at) noexcept {
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte < 0x80 ? Sequence{byte, 1, true} : detail::next_beyond_ascii(text, at);
}

// The length (1 to 4) of the well-formed sequence that starts at text[at],
// or 0 when none does.
inline std::size_t sequence_length(std::string_view text, std::size_t at) noexcept {
  const Sequence sequence = next(text, at);
  return sequence.well_formed ? sequence.length : 0;
}
// The sequence that ends just before text[end] (0 < end <= size), as `next`
// would have read it going forward from a boundary.
Sequence previous(std::string_view text, std::size_t end) noexcept;

// The length of well-formed text in UTF-16 code units (what a text field
// counts): one per scalar, two for each above U+FFFF.
inline std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The Unicode White_Space property: tab, line feed ... carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 ... U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

// The text without the scalars at both ends for which `drop` holds; trimming
// stops at an ill-formed sequence.
std::string_view trimmed(std::string_view text, function_ref<bool(char32_t)> drop);

// The text with each ill-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view text);
// Appends the encoding of a scalar value; U+FFFD for anything else (a
// surrogate, a negative value, one past U+10FFFF).
inline void append(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else {
    detail::append_beyond_ascii(out, scalar);
  }
}

}  // namespace support::utf8
