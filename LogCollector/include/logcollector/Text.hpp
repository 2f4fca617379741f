// Trimming of UTF-8 text, by the Unicode White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace logcollector {

// Trims white space and line breaks (every White_Space character) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Trims spaces (general category Zs) and tabs from both ends; line breaks stay.
std::string trimWhitespace(std::string_view text);

}  // namespace logcollector
