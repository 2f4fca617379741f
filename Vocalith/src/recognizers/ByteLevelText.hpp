// Byte-level token pieces back to text: the symbols of the byte-level
// mapping turned into bytes, then UTF-8 decoding in which each ill-formed
// sequence (its maximal subpart) becomes one U+FFFD.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vocalith::recognizers {

// The symbol that stands for each byte.
const std::array<char32_t, 256>& byteLevelSymbols();

// The bytes of a text of byte-level symbols; other characters are skipped.
std::string byteLevelBytes(std::string_view symbols);

// Well-formed UTF-8 of any bytes.
std::string decodeUtf8Replacing(std::string_view bytes);

}  // namespace vocalith::recognizers
