/*
 * Compiles ICU patterns, runs them over text and parses integers. A pattern that does not compile
 * ends the program, while a search that fails on some text is survived. rewriteMatches and
 * firstGroup both search through the Search class, which reports a match, no match or a failure
 * and remembers where a failed search had got to. rewriteMatches uses that position to step over
 * the difficult stretch and go on, and replaceAll is built on it.
 */
#include "tts/TextPatterns.hpp"

#include <unicode/uchar.h>

#include <algorithm>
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

// Works by code point, so a surrogate pair gets one backslash in front and is not torn apart.
// Letters and digits stay bare because a backslash before them can have a meaning of its own, as
// in \d. "3.5" becomes "3\.5".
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

namespace {

// ICU tells each start that a search moves on to; the last one told is where
// a search that gives up gave up.
UBool noteStart(const void* context, int64_t start) {
  *static_cast<int64_t*>(const_cast<void*>(context)) = start;
  // Returning false would make ICU stop the search.
  return true;
}

// One pattern over one text, match after match.
class Search {
 public:
  // The matcher refers to the text without copying it, so the text must outlive this object. It
  // also holds the address of tried_, which is why copying is deleted.
  Search(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(pattern.matcher(text, status));
    if (U_SUCCESS(status)) matcher_->setFindProgressCallback(noteStart, &tried_, status);
    if (U_FAILURE(status)) matcher_.reset();
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  enum class Found { match, none, failed };
  // The first match that starts at `from` or later. A search that cannot
  // start at all finds nothing: the text stays as it is.
  Found next(int32_t from) {
    if (!matcher_) return Found::none;
    UErrorCode status = U_ZERO_ERROR;
    // Reset for each search, so that a failure before the first progress call does not report the
    // position of an earlier search.
    tried_ = from;
    const bool found = matcher_->find(from, status);
    if (U_FAILURE(status)) return Found::failed;
    return found ? Found::match : Found::none;
  }
  // Valid only after next has returned match, since matcher_ may be null otherwise.
  const icu::RegexMatcher& matcher() const { return *matcher_; }
  int32_t gaveUpAt() const { return static_cast<int32_t>(tried_); }

 private:
  std::unique_ptr<icu::RegexMatcher> matcher_;
  int64_t tried_ = 0;
};

// The end of the piece that starts at `start`: its run of white space, or of
// other characters.
int32_t pieceEnd(const icu::UnicodeString& text, int32_t start) {
  const bool blank = unicode::isWhiteSpace(text.char32At(start));
  int32_t end = start + U16_LENGTH(text.char32At(start));
  while (end < text.length() && unicode::isWhiteSpace(text.char32At(end)) == blank) {
    end += U16_LENGTH(text.char32At(end));
  }
  return end;
}

}  // namespace

icu::UnicodeString rewriteMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                  MatchRewriter replace) {
  Search search(pattern, text);
  icu::UnicodeString out;
  // Everything in text before this position is already in out. Matches left alone and pieces
  // skipped after a failure do not move it, so they are copied along with the text before the next
  // replacement or with the tail.
  int32_t copied = 0;
  bool changed = false;
  icu::UnicodeString replacement;
  // from may equal the length, so that an empty match at the very end is still found; such a match
  // then sets it to one past the length, which ends the loop.
  for (int32_t from = 0; from <= text.length();) {
    const Search::Found found = search.next(from);
    if (found == Search::Found::none) break;
    if (found == Search::Found::failed) {
      // Never before from, so each failure moves the search forward and the loop must end.
      const int32_t at = std::max(search.gaveUpAt(), from);
      if (at >= text.length()) break;
      from = pieceEnd(text, at);
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = search.matcher().start(status);
    const int32_t end = search.matcher().end(status);
    if (end > start) {
      from = end;
    } else {
      // An empty match: the next search starts one character on.
      from = end < text.length() ? end + U16_LENGTH(text.char32At(end)) : end + 1;
    }
    replacement.remove();
    // The matcher is passed while it still stands on this match, so replace can read its groups.
    if (!replace(search.matcher(), replacement)) continue;
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = end;
    changed = true;
  }
  if (!changed) return text;
  out.append(text, copied, text.length() - copied);
  return out;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
  // A dollar sign or backslash in the replacement has no special meaning here, as ICU's own
  // replacement templates are not involved.
  return rewriteMatches(pattern, text, [&replacement](const icu::RegexMatcher&, icu::UnicodeString& out) {
    out = replacement;
    return true;
  });
}

FirstGroup firstGroup(const icu::RegexPattern& pattern, const icu::UnicodeString& text, int32_t number) {
  Search search(pattern, text);
  switch (search.next(0)) {
    case Search::Found::match: return {false, group(search.matcher(), number)};
    case Search::Found::none: return {};
    case Search::Found::failed: return {true, std::nullopt};
  }
  return {};
}

// An error, such as a group number the pattern does not have, also gives an empty string.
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
  // Catches both empty text and a sign with no digits.
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it can happen. At -922337203685477580 a next digit of 8 still fits
    // and gives exactly the minimum, while for 9 the bound is -922337203685477579 and the number
    // is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign: its positive value does not fit.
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
