#pragma once

#include <string>
#include <string_view>

namespace garrul::core::json::detail {

// The text in double quotes with backslash escapes for the quotation mark, the backslash and
// control characters, the way error messages show strings.
std::string debug_quote(std::string_view text);

// Bytes that are not UTF-8 become U+FFFD, so that messages are always valid text.
std::string lossy_utf8(std::string_view bytes);

}  // namespace garrul::core::json::detail
