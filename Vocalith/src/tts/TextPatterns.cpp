#include "tts/TextPatterns.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vocalith::ttstext {
namespace {

[[noreturn]] void fault(const char* what, UErrorCode status) {
  std::fprintf(stderr, "vocalith: %s (%s)\n", what, u_errorName(status));
  std::abort();
}

}  // namespace

std::unique_ptr<icu::RegexPattern> compilePattern(std::string_view pattern, uint32_t flags) {
  return compileBuiltPattern(unicode::fromUtf8(pattern), flags);
}

std::unique_ptr<icu::RegexPattern> compileBuiltPattern(const icu::UnicodeString& pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, flags, where, status));
  if (U_FAILURE(status) || !compiled) fault("a fixed text pattern does not compile", status);
  return compiled;
}

icu::UnicodeString escapeForPattern(const icu::UnicodeString& literal) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < literal.length();) {
    const UChar32 c = literal.char32At(i);
    if (!u_isalnum(c)) out.append(u'\\');
    out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString rewriteMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                  MatchRewriter replace) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) fault("a text pattern cannot run", status);
  icu::UnicodeString out;
  int32_t copied = 0;
  icu::UnicodeString replacement;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    replacement.remove();
    if (!replace(*matcher, replacement)) continue;
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = end;
  }
  if (U_FAILURE(status)) fault("a text pattern failed while matching", status);
  if (copied == 0) return text;
  out.append(text, copied, text.length() - copied);
  return out;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) fault("a text pattern cannot run", status);
  icu::UnicodeString out = matcher->replaceAll(replacementTemplate, status);
  if (U_FAILURE(status)) fault("a text pattern failed while replacing", status);
  return out;
}

icu::UnicodeString group(const icu::RegexMatcher& match, int32_t number) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = match.group(number, status);
  return U_SUCCESS(status) ? out : icu::UnicodeString();
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::int64_t> parseInteger(const icu::UnicodeString& text) {
  // Anything but ASCII fails anyway; this keeps the conversion short.
  std::string ascii;
  ascii.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    if (c >= 0x80) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return parseInteger(std::string_view(ascii));
}

}  // namespace vocalith::ttstext
