#pragma once

#include <string>
#include <string_view>

namespace garrul::core::json::detail {

// The text in double quotes with backslash escapes for the quotation mark, the backslash and
// control characters, the way error messages show strings.
std::string debug_quote(std::string_view text);

// Bytes that are not UTF-8 become U+FFFD, so that messages are always valid text.
std::string lossy_utf8(std::string_view bytes);

// Length of the UTF-8 sequence starting at p (at most `available` bytes), 0 when invalid.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) noexcept;

}  // namespace garrul::core::json::detail
