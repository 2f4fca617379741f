// The shared spell-out number formatter of the Kokoro text front end.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <optional>

namespace vocalith::ttstext {

// The cardinal words of n by the CLDR English spell-out rules (locale
// "en_US_POSIX"): "one hundred twenty-three", "minus seven". Nothing when the
// formatter gives no text. The formatter is made once; any thread may call this.
std::optional<icu::UnicodeString> spellOut(std::int64_t n);

// spellOut(n), or the decimal digits of n when it gives nothing.
icu::UnicodeString cardinal(std::int64_t n);

// The word of each ASCII digit of `text` ("zero" ... "nine"), joined by single
// spaces; other characters give nothing.
icu::UnicodeString digitWords(const icu::UnicodeString& text);

}  // namespace vocalith::ttstext
