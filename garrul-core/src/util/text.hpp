// Internal: small text helpers.
#pragma once

#include <string>
#include <string_view>

#include "garrul/core/unicode.hpp"

namespace garrul::core::util {

using core::trim_unicode;

// The shortest decimal text that reads back as the same number, never in
// exponent form; a whole number has no fraction ("3", "0.5", "0.00000015").
std::string plain_decimal(double d);

// The first `max_chars` UTF-8 characters of `s` (fewer when shorter).
std::string_view first_chars(std::string_view s, std::size_t max_chars) noexcept;

}  // namespace garrul::core::util
