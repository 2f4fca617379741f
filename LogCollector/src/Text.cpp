/*
 * Trims both ends of a UTF-8 text in two ways: one drops all white space, line breaks included,
 * the other just tabs and space characters, so that line breaks stay.
 */
#include "logcollector/Text.hpp"

#include "support/utf8.hpp"

namespace logcollector {
namespace {

// General category Zs, and tab.
bool isSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
  return std::string(support::utf8::trimmed(text, [](char32_t c) { return support::utf8::is_white_space(c); }));
}

std::string trimWhitespace(std::string_view text) {
  return std::string(support::utf8::trimmed(text, [](char32_t c) { return isSpace(c); }));
}

}  // namespace logcollector
