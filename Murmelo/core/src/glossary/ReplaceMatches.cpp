// One glossary entry applied to a text with ICU's regular expressions: the
// heard form as a literal between word boundaries, ignoring case, with
// positions in UTF-16 code units.
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <utility>
#include <vector>

#include "murmelo/glossary/GlossarySettings.hpp"

namespace murmelo {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Every character that means something in a pattern gets a backslash; a
// backslash before any other ASCII punctuation is harmless, so all of it gets one.
icu::UnicodeString escapedLiteral(const icu::UnicodeString& text) {
  icu::UnicodeString escaped;
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    if (unit > 0x20 && unit < 0x7F && !u_isalnum(unit)) escaped.append(u'\\');
    escaped.append(unit);
  }
  return escaped;
}

// A match starts a sentence at the start of the text, after nothing but white
// space, or after ".", "!" or "?" and white space.
bool startsSentence(const icu::UnicodeString& text, int32_t start) {
  for (int32_t i = start - 1; i >= 0; --i) {
    const char16_t unit = text.charAt(i);
    if (u_isUWhiteSpace(unit)) continue;  // a surrogate half is never white space
    return unit == u'.' || unit == u'!' || unit == u'?';
  }
  return true;
}

// `correct` with its first grapheme fully upper-cased (root locale).
icu::UnicodeString capitalised(const icu::UnicodeString& correct) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t firstEnd = correct.moveIndex32(0, 1);
  if (U_SUCCESS(status)) {
    characters->setText(correct);
    const int32_t next = characters->following(0);
    if (next != icu::BreakIterator::DONE) firstEnd = next;
  }
  icu::UnicodeString first = correct.tempSubString(0, firstEnd);
  first.toUpper(icu::Locale::getRoot());
  return first + correct.tempSubString(firstEnd);
}

}  // namespace

std::string GlossarySettings::replaceMatches(std::string_view text, const GlossaryEntry& entry) {
  icu::UnicodeString utext = fromUtf8(text);
  const icu::UnicodeString pattern =
      icu::UnicodeString(u"(?i)\\b") + escapedLiteral(fromUtf8(entry.heard)) + icu::UnicodeString(u"\\b");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, status));
  if (U_FAILURE(status)) return std::string(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(utext, status));
  if (U_FAILURE(status)) return std::string(text);

  std::vector<std::pair<int32_t, int32_t>> matches;
  while (matcher->find(status) && U_SUCCESS(status)) {
    matches.emplace_back(matcher->start(status), matcher->end(status));
  }
  matcher.reset();
  if (matches.empty()) return std::string(text);

  const icu::UnicodeString correct = fromUtf8(entry.correct);
  const icu::UnicodeString sentenceStart = correct.isEmpty() ? correct : capitalised(correct);
  // Last to first, so that the positions of earlier matches stay valid.
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const auto [start, end] = *it;
    const icu::UnicodeString& replacement = startsSentence(utext, start) ? sentenceStart : correct;
    utext.replace(start, end - start, replacement);
  }
  return toUtf8(utext);
}

}  // namespace murmelo
