// The passes of the text preprocessor on ICU strings.
#pragma once

#include <unicode/unistr.h>

#include <span>
#include <vector>

#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

namespace vocalith::passes {

using icu::UnicodeString;

UnicodeString plainQuotes(const UnicodeString& text);
UnicodeString removeDigitSeparators(const UnicodeString& text);
UnicodeString expandDigitGroups(const UnicodeString& text);
UnicodeString expandRanges(const UnicodeString& text);
UnicodeString expandSigns(const UnicodeString& text);
UnicodeString expandVersions(const UnicodeString& text);
UnicodeString expandFractions(const UnicodeString& text);
UnicodeString expandCurrency(const UnicodeString& text);
UnicodeString expandClockTimes(const UnicodeString& text);
UnicodeString expandDecimals(const UnicodeString& text);
UnicodeString expandUnits(const UnicodeString& text, std::span<const TtsTextPreprocessor::UnitName> table);
UnicodeString expandAbbreviations(const UnicodeString& text);
UnicodeString applyAliasMarkup(const UnicodeString& text);
UnicodeString expandIntegers(const UnicodeString& text);

// The word characters of the patterns' "\w" and "\b".
bool isWordCharacter(UChar32 c);

// A small proper fraction starting at `start` ("1/2", "3/4", up to tenths),
// not part of a longer number, date or word: its end, or -1.
int32_t smallFractionEnd(const UnicodeString& text, int32_t start);
// The start of the whole number of a mixed number ("1" of "1 1/2") whose
// fraction starts at `fractionStart`, or -1.
int32_t wholeNumberBefore(const UnicodeString& text, int32_t fractionStart);

struct MarkupResult {
  UnicodeString text;
  std::vector<TtsPhoneticOverride> overrides;
};
// With `anchors`, anchor characters count for no word and no markup spans one.
MarkupResult extractPhoneticMarkup(const UnicodeString& text, bool anchors);

}  // namespace vocalith::passes
