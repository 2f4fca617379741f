// ICU helpers of the speech-synthesis text code: conversions, compiled
// patterns, match rewriting, user-perceived characters, character properties,
// trimming, case and normalisation. Internal to the library: ICU stays out of
// the public headers.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/function_ref.hpp"

namespace vocalith::ttstext {

// UTF-8 in and out; invalid input sequences become U+FFFD.
icu::UnicodeString fromUtf8(std::string_view text);
std::string toUtf8(const icu::UnicodeString& text);
// The UTF-8 offset of a UTF-16 offset of the same text, and back (an offset
// inside a sequence rounds down to its start).
std::size_t utf8Offset(const icu::UnicodeString& text, int32_t utf16Offset);
int32_t utf16Offset(std::string_view utf8, std::size_t utf8Offset);

// ---- Patterns -------------------------------------------------------------

// A fixed pattern in ICU syntax. A pattern that does not compile is a fault
// of the program and stops it.
std::unique_ptr<icu::RegexPattern> compilePattern(std::string_view pattern, uint32_t flags = 0);
std::unique_ptr<icu::RegexPattern> compileBuiltPattern(const icu::UnicodeString& pattern, uint32_t flags = 0);
// `literal` with every character that is not a letter or digit escaped, so it
// matches as written.
icu::UnicodeString escapeForPattern(const icu::UnicodeString& literal);

// Rewrites every non-overlapping match of `pattern` in `text`, left to right
// over the text as it stood before the pass (the same as replacing from the
// last match to the first). `replace` gets the matcher on the match and sets
// the replacement; returning false leaves the match as it is.
using MatchRewriter = support::function_ref<bool(const icu::RegexMatcher& match, icu::UnicodeString& replacement)>;
icu::UnicodeString rewriteMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                  MatchRewriter replace);
// Replaces every match through a template in which $1, $2 ... stand for groups.
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate);
// Group `group` of the matcher's current match (empty when it took no part).
icu::UnicodeString group(const icu::RegexMatcher& match, int32_t group);

// ---- Characters -----------------------------------------------------------

// The boundaries of the user-perceived characters (extended grapheme clusters)
// of `text`: 0, the end of the first character, ..., text.length().
std::vector<int32_t> characterBoundaries(const icu::UnicodeString& text);

// Letters (Alphabetic) and numbers (any numeric type), by the first scalar of a character.
bool isLetterOrNumber(UChar32 c);
// The Unicode White_Space property.
bool isWhiteSpace(UChar32 c);
// Line feed, vertical tab, form feed, carriage return, next line, and the line
// and paragraph separators.
bool isLineBreak(UChar32 c);
// White space other than line breaks: the space separators and the tab.
bool isBlank(UChar32 c);
// General category Mn, Mc or Me.
bool isMark(UChar32 c);
// True when any scalar of text[start, end) has the property Emoji or Emoji_Presentation.
bool hasEmoji(const icu::UnicodeString& text, int32_t start, int32_t end);
// True when any scalar of text[start, end) is not a mark.
bool hasNonMark(const icu::UnicodeString& text, int32_t start, int32_t end);

// ---- Trimming, case, normalisation ----------------------------------------

icu::UnicodeString trimmed(const icu::UnicodeString& text, bool (*drop)(UChar32));
inline icu::UnicodeString trimWhiteSpace(const icu::UnicodeString& text) { return trimmed(text, isWhiteSpace); }
inline icu::UnicodeString trimBlanks(const icu::UnicodeString& text) { return trimmed(text, isBlank); }

// Full Unicode lower-casing, without a language's special rules.
icu::UnicodeString lowercased(const icu::UnicodeString& text);
// Canonical composition.
icu::UnicodeString nfc(const icu::UnicodeString& text);
std::string nfcUtf8(std::string_view text);

// ---- Numbers --------------------------------------------------------------

// An optional "+" or "-" and one or more ASCII digits, as a signed 64-bit
// integer; anything else, or a value out of range, gives nothing.
std::optional<std::int64_t> parseInteger(const icu::UnicodeString& text);
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace vocalith::ttstext
