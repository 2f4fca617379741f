// Pattern helpers of the speech-synthesis text code: compiled patterns, match
// rewriting and integer parsing. Internal to the library: ICU stays out of the
// public headers. The Unicode services themselves are foundation's
// (foundation/UnicodeTextIcu.hpp).
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UnicodeTextIcu.hpp"
#include "support/function_ref.hpp"

namespace vocalith::ttstext {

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
//
// A search can give up: its backtracking stack fills on a run of some hundred
// thousand characters. The piece where it gave up (the run of white space, or
// of other characters, that starts there) then stays as it is, and the search
// goes on after it; nothing else is lost.
using MatchRewriter = support::function_ref<bool(const icu::RegexMatcher& match, icu::UnicodeString& replacement)>;
icu::UnicodeString rewriteMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                  MatchRewriter replace);
// Replaces every match by `replacement` as written; a piece that the search
// gives up on stays, as above.
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement);
// Group `number` of the first match of `pattern` in `text`: empty when it
// took no part, nothing when there is no match; `failed` when the search
// gave up before it could tell.
struct FirstGroup {
  bool failed = false;
  std::optional<icu::UnicodeString> value;
};
FirstGroup firstGroup(const icu::RegexPattern& pattern, const icu::UnicodeString& text, int32_t number);
// Group `group` of the matcher's current match (empty when it took no part).
icu::UnicodeString group(const icu::RegexMatcher& match, int32_t group);

// ---- Numbers --------------------------------------------------------------

// An optional "+" or "-" and one or more ASCII digits, as a signed 64-bit
// integer; anything else, or a value out of range, gives nothing.
std::optional<std::int64_t> parseInteger(const icu::UnicodeString& text);
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace vocalith::ttstext
