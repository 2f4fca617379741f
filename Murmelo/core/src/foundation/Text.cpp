/*
 * Trims, splits, measures and compares UTF-8 text by Unicode rules. Trimming, splitting and the
 * blank test walk code points and cut the original bytes, so malformed input is carried through
 * unchanged. The grapheme functions and the comparison convert to UTF-16 for ICU first, so their
 * positions are UTF-16 offsets, not byte offsets.
 */
#include "murmelo/foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace murmelo {

namespace {

// Visits each code point with its byte range; malformed bytes count as one
// non-space code point each.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

// U8_NEXT reports malformed bytes as a negative value, which must not reach the ICU lookup.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string trimWhitespace(std::string_view text) {
  // These start values mean that no visible character was found, so blank text ends with begin >=
  // end. For " a b " they become 1 and 4, which gives "a b".
  std::size_t begin = text.size();
  std::size_t end = 0;
  forEachCodePoint(text, [&](UChar32 c, std::size_t from, std::size_t to) {
    if (isSpace(c)) return;
    if (begin == text.size()) begin = from;
    end = to;
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t wordStart = 0;
  bool inWord = false;
  forEachCodePoint(text, [&](UChar32 c, std::size_t from, std::size_t) {
    if (isSpace(c)) {
      // A word is added only when a space ends it, so runs of spaces yield no empty words; the
      // last word is added after the walk.
      if (inWord) words.emplace_back(text.substr(wordStart, from - wordStart));
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      wordStart = from;
    }
  });
  if (inWord) words.emplace_back(text.substr(wordStart));
  return words;
}

bool isBlank(std::string_view text) {
  bool blank = true;
  // Empty text is blank, as the visitor never runs.
  forEachCodePoint(text, [&](UChar32 c, std::size_t, std::size_t) { blank = blank && isSpace(c); });
  return blank;
}

std::size_t graphemeCount(std::string_view text) {
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without an iterator this counts code points, so a letter with a combining accent counts as
  // two.
  if (U_FAILURE(status)) return static_cast<std::size_t>(utf16.countChar32());
  characters->setText(utf16);
  std::size_t count = 0;
  for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
  return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Remains the full length when the text has fewer than `count` characters or no iterator could
  // be made; the whole text is then returned.
  int32_t end = utf16.length();
  if (U_SUCCESS(status)) {
    characters->setText(utf16);
    std::size_t taken = 0;
    for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) {
      // For "abc" and a count of 2, the second boundary is at 2, giving "ab".
      if (++taken == count) {
        end = at;
        break;
      }
    }
    // A count of 0 never matches above, since `taken` is at least 1 when compared.
    if (count == 0) end = 0;
  }
  std::string prefix;
  utf16.tempSubString(0, end).toUTF8String(prefix);
  return prefix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  // Full case folding makes "Straße" equal "STRASSE", but nothing is normalized: a precomposed
  // accent differs from a combining one.
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace murmelo
