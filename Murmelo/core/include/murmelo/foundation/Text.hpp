// Unicode-aware helpers on UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo {

// Without the characters of the Unicode White_Space property (blanks, tabs,
// line and paragraph separators, line breaks) at either end.
std::string trimWhitespace(std::string_view text);

// The pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string> splitWords(std::string_view text);

// Whether the text holds nothing but White_Space characters (or nothing).
bool isBlank(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The first `count` user-perceived characters (all of a shorter text).
std::string graphemePrefix(std::string_view text, std::size_t count);

// Whether the two texts are equal under full Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace murmelo
