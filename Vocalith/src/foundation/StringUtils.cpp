/*
 * Splits text into the characters a reader sees and measures edit distance in those units, not in
 * bytes.
 */
#include "vocalith/foundation/StringUtils.hpp"

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith {

std::vector<std::u16string> StringUtils::characters(std::string_view text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  // Invalid UTF-8 sequences become U+FFFD, one character each.
  const icu::UnicodeString utf16 = unicode::fromUtf8(text);
  const std::vector<int32_t> bounds = unicode::characterBoundaries(utf16);
  // Neighbouring boundaries enclose one character, so n + 1 boundaries give n.
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    // Decomposing makes a precomposed "é" equal to "e" with a combining accent.
    const icu::UnicodeString cluster = unicode::nfd(utf16.tempSubStringBetween(bounds[k - 1], bounds[k]));
    out.emplace_back(reinterpret_cast<const char16_t*>(cluster.getBuffer()),
                     static_cast<std::size_t>(cluster.length()));
  }
  return out;
}

std::int64_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(characters(a), characters(b));
}

}  // namespace vocalith
