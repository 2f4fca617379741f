#pragma once

// Unicode helpers of the core that the exported interface shares.

#include <string_view>

namespace garrul::core {

// `s` without the Unicode white space (Pattern White_Space and the space separators: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end. Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode(std::string_view s) noexcept;

}  // namespace garrul::core
