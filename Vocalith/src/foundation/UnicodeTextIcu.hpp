// The Unicode text services of UnicodeText.hpp on ICU strings, for the code
// that works in UTF-16 (patterns, break iterators). Internal to the library:
// ICU stays out of the public headers.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UnicodeText.hpp"

namespace vocalith::unicode {

// UTF-8 in and out; invalid input sequences become U+FFFD.
icu::UnicodeString fromUtf8(std::string_view text);
std::string toUtf8(const icu::UnicodeString& text);
// The UTF-8 offset of a UTF-16 offset of the same text, and back (an offset
// inside a sequence rounds down to its start).
std::size_t utf8Offset(const icu::UnicodeString& text, int32_t utf16Offset);
int32_t utf16Offset(std::string_view utf8, std::size_t utf8Offset);
// utf8Offset of each of `utf16Offsets` (in any order), in one pass over the text.
std::vector<std::size_t> utf8Offsets(const icu::UnicodeString& text, const std::vector<int32_t>& utf16Offsets);

// The boundaries of the user-perceived characters of `text`: 0, the end of
// the first character, ..., text.length().
std::vector<int32_t> characterBoundaries(const icu::UnicodeString& text);
// True when any scalar of text[start, end) has the property Emoji or Emoji_Presentation.
bool hasEmoji(const icu::UnicodeString& text, int32_t start, int32_t end);
// True when any scalar of text[start, end) is not a mark.
bool hasNonMark(const icu::UnicodeString& text, int32_t start, int32_t end);

// The text without the scalars at both ends for which `drop` holds.
icu::UnicodeString trimmed(const icu::UnicodeString& text, bool (*drop)(Scalar));
inline icu::UnicodeString trimWhiteSpace(const icu::UnicodeString& text) { return trimmed(text, isWhiteSpace); }
inline icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& text) { return trimmed(text, isSpaceOrTab); }

// Full Unicode lower-casing, without a language's special rules.
icu::UnicodeString lowercased(const icu::UnicodeString& text);
// Canonical composition and decomposition.
icu::UnicodeString nfc(const icu::UnicodeString& text);
icu::UnicodeString nfd(const icu::UnicodeString& text);

}  // namespace vocalith::unicode
