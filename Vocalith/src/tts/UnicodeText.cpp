/*
 * Wraps ICU for the text code: conversion and offset mapping between UTF-8 and UTF-16, patterns,
 * character boundaries, character classes, trimming, lowercasing, normalisation and integer
 * parsing. Text is handled as icu::UnicodeString, whose positions count UTF-16 units, so the loops
 * over it read whole code points and advance by their width. ICU failures in compiling, matching,
 * replacing, boundary data or normalising end the program through fault. Bad input to parseInteger
 * gives nothing instead.
 */
#include "tts/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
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

// Ill-formed bytes become U+FFFD, so converting back need not give the same bytes. The size has to
// fit int32_t.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Adds up the UTF-8 lengths of the code points that start before the offset. In "aé😀" offset 2
// gives 1 + 2 = 3 bytes; offset 3, inside the surrogate pair, counts the whole emoji and gives 7.
// An offset past the end gives the full length.
std::size_t utf8Offset(const icu::UnicodeString& text, int32_t utf16Offset) {
  std::size_t bytes = 0;
  for (int32_t i = 0; i < utf16Offset && i < text.length();) {
    const UChar32 c = text.char32At(i);
    bytes += U8_LENGTH(c);
    i += U16_LENGTH(c);
  }
  return bytes;
}

// The reverse mapping, which rounds down inside a sequence: in "aé" byte offset 3 gives 2 units,
// but offset 2 falls within the é and gives 1.
int32_t utf16Offset(std::string_view utf8, std::size_t utf8Offset) {
  int32_t units = 0;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (static_cast<std::size_t>(i) > utf8Offset) {
      if (static_cast<std::size_t>(start) < utf8Offset) return units;  // inside a sequence
      break;
    }
    // An ill-formed sequence has a negative c and counts as one unit, the width of U+FFFD.
    units += c < 0 ? 1 : U16_LENGTH(c);
  }
  return units;
}

std::unique_ptr<icu::RegexPattern> compilePattern(std::string_view pattern, uint32_t flags) {
  return compileBuiltPattern(fromUtf8(pattern), flags);
}

std::unique_ptr<icu::RegexPattern> compileBuiltPattern(const icu::UnicodeString& pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, flags, where, status));
  // Patterns are part of the program, so a failure here is a programming error and not something a
  // caller could handle.
  if (U_FAILURE(status) || !compiled) fault("a fixed text pattern does not compile", status);
  return compiled;
}

// Escapes whatever is not a letter or digit, so "C++" becomes "C\+\+". A backslash before a letter
// would change its meaning, so letters stay bare.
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
  // find moves on from the previous match by itself. It also returns false on an error, which is
  // why status is looked at again after the loop.
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    replacement.remove();
    // A refused match leaves copied where it was, so its text goes out unchanged with the next
    // stretch.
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

// The replacement is an ICU template: $1 inserts group 1, and a literal dollar sign or backslash
// needs a backslash before it.
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) fault("a text pattern cannot run", status);
  icu::UnicodeString out = matcher->replaceAll(replacementTemplate, status);
  if (U_FAILURE(status)) fault("a text pattern failed while replacing", status);
  return out;
}

// Empty for a group that took no part in the match and also for a number the pattern does not
// have.
icu::UnicodeString group(const icu::RegexMatcher& match, int32_t number) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = match.group(number, status);
  return U_SUCCESS(status) ? out : icu::UnicodeString();
}

// Returns the UTF-16 positions between user-perceived characters, with 0 and the text's length
// included, so neighbouring entries enclose one character. An "e" followed by a combining accent
// gives 0 and 2, with no boundary at 1; empty text gives just 0.
std::vector<int32_t> characterBoundaries(const icu::UnicodeString& text) {
  // Made once per thread from one prototype; each call walks to its end before
  // returning, so no two walks share an iterator.
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) fault("Unicode character data is unavailable", status);
    return breaks;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> breaks(prototype->clone());
  std::vector<int32_t> out;
  // At most one boundary per unit, plus the one at the start.
  out.reserve(static_cast<std::size_t>(text.length()) + 1);
  breaks->setText(text);
  for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) out.push_back(b);
  if (out.empty()) out.push_back(0);
  // Nothing keeps a pointer into the caller's text after the walk.
  breaks->setText(icu::UnicodeString());
  return out;
}

// Wider than the letter and digit categories: Alphabetic also takes in some combining vowel signs,
// and the numeric type covers characters such as ½.
bool isLetterOrNumber(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Line feed, vertical tab, form feed, carriage return, next line, and the line and paragraph
// separators. It sees one code point, so a carriage return with a line feed counts as two breaks.
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Space within a line: a no-break space counts, while line breaks do not.
bool isBlank(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// start and end are UTF-16 positions, with end excluded, and should lie between code points. An
// empty range gives false.
bool hasEmoji(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// False for an empty range as well as for one made up of combining marks alone.
bool hasNonMark(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (!isMark(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// Cuts code points from both ends for as long as drop accepts them; those inside stay. If drop
// accepts everything, start reaches end and the result is empty.
icu::UnicodeString trimmed(const icu::UnicodeString& text, bool (*drop)(UChar32)) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end) {
    const UChar32 c = text.char32At(start);
    if (!drop(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // end - 1 may be the second half of a surrogate pair; char32At still returns the whole code
    // point, and its width moves end past both halves.
    const UChar32 c = text.char32At(end - 1);
    if (!drop(c)) break;
    end -= U16_LENGTH(c);
  }
  if (start == 0 && end == text.length()) return text;
  return icu::UnicodeString(text, start, end - start);
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
// Turkish system.
icu::UnicodeString lowercased(const icu::UnicodeString& text) {
  icu::UnicodeString out(text);
  out.toLower(icu::Locale::getRoot());
  return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance that ICU owns, so it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) fault("Unicode normalisation data is unavailable", status);
  if (normalizer->isNormalized(text, status) && U_SUCCESS(status)) return text;
  // A failed check is not fatal, but ICU calls do nothing when given a failure status, so it is
  // cleared before normalising.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer->normalize(text, status);
  if (U_FAILURE(status)) fault("Unicode normalisation failed", status);
  return out;
}

std::string nfcUtf8(std::string_view text) {
  // ASCII text is always composed.
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Skips two conversions and the normaliser for the plain case.
  if (ascii) return std::string(text);
  return toUtf8(nfc(fromUtf8(text)));
}

// Digits are taken off below zero: "-128" runs through -1, -12 and -128, and without the minus
// sign the result is negated at the end.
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
    // The bound is worked out from the digit about to be added, so the multiplication on the next
    // line cannot overflow.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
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
    // Also refuses digits of other scripts and both halves of a surrogate pair.
    if (c >= 0x80) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return parseInteger(std::string_view(ascii));
}

}  // namespace vocalith::ttstext
