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
UnicodeString expandCurrency(const UnicodeString& text);
UnicodeString expandClockTimes(const UnicodeString& text);
UnicodeString expandDecimals(const UnicodeString& text);
UnicodeString expandUnits(const UnicodeString& text, std::span<const TtsTextPreprocessor::UnitName> table);
UnicodeString expandAbbreviations(const UnicodeString& text);
UnicodeString applyAliasMarkup(const UnicodeString& text);
UnicodeString expandIntegers(const UnicodeString& text);

struct MarkupResult {
  UnicodeString text;
  std::vector<TtsPhoneticOverride> overrides;
};
// With `anchors`, anchor characters count for no word and no markup spans one.
MarkupResult extractPhoneticMarkup(const UnicodeString& text, bool anchors);

}  // namespace vocalith::passes
