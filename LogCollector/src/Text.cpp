#include "logcollector/Text.hpp"

#include <cstdint>
#include <optional>

namespace logcollector {
namespace {

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// General category Zs, and tab.
bool isSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isWhiteSpace(char32_t c) { return isSpace(c) || isLineBreak(c); }

// The code point starting at `at` and its length; nothing for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(at);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{cp, length};
}

// The start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<std::uint8_t>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

template <typename Pred>
std::string trimBy(std::string_view s, Pred trimmed) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto cp = decodeAt(s, begin);
    if (!cp || !trimmed(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t at = previousStart(s, end);
    auto cp = decodeAt(s, at);
    if (!cp || at + cp->second != end || !trimmed(cp->first)) break;
    end = at;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimBy(text, isWhiteSpace); }

std::string trimWhitespace(std::string_view text) { return trimBy(text, isSpace); }

}  // namespace logcollector

#include "Utf8.hpp"

namespace logcollector {

bool isValidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    auto cp = [&]() -> std::optional<std::pair<char32_t, std::size_t>> {
      std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
      if (length == 0 || start + length > text.size()) return std::nullopt;
      char32_t value = lead & (0x7F >> length);
      for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<std::uint8_t>(text[start + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (b & 0x3F);
      }
      return std::pair<char32_t, std::size_t>{value, length};
    }();
    if (!cp) return false;
    const auto [value, length] = *cp;
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

}  // namespace logcollector
