/*
 * Counts words one user-perceived character at a time, keeping its state between calls so that a
 * text can be read in pieces, and builds, detects and strips the placeholder anchors that the
 * counter can be told to ignore.
 */
#include "tts/kokoro/WordCounting.hpp"

#include <vector>

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith::ttstext {

// Digits are taken from the lowest up and inserted in front: 42 becomes U+FDD0 U+FDE4 U+FDE2
// U+FDD1. The do-while gives 0 one digit.
icu::UnicodeString makeAnchor(std::size_t number) {
  icu::UnicodeString digits;
  do {
    digits.insert(0, static_cast<UChar32>(kAnchorDigitZero + static_cast<UChar32>(number % 10)));
    number /= 10;
  } while (number > 0);
  icu::UnicodeString out(kAnchorStart);
  return out.append(digits).append(kAnchorEnd);
}

bool containsAnchorCharacter(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end; ++i) {
    if (isAnchorCharacter(text.charAt(i))) return true;
  }
  return false;
}

icu::UnicodeString withoutAnchorCharacters(const icu::UnicodeString& text) {
  if (!containsAnchorCharacter(text, 0, text.length())) return text;
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    if (!isAnchorCharacter(text.charAt(i))) out.append(text.charAt(i));
  }
  return out;
}

bool isSsmlApostrophe(const icu::UnicodeString& text, int32_t start, int32_t end) {
  if (end - start != 1) return false;
  switch (text.charAt(start)) {
    case u'\'':
    case u'\u02BC':
    case u'\u201B':
    case u'\u2035':
    case u'\u2032': return true;
    default: return false;
  }
}

// A word still open at the end stays uncounted: after "it's ok" count() is 1 and inWord() is true.
void WordCounter::read(const icu::UnicodeString& text, int32_t start, int32_t end) {
  if (start >= end) return;
  const UChar32 first = text.char32At(start);
  // A skipped anchor leaves inWord_ alone, so a word continues across it.
  if (skipAnchors_ && isAnchorCharacter(first)) return;
  if (unicode::isLetterOrNumber(first) || isSsmlApostrophe(text, start, end) || unicode::hasEmoji(text, start, end)) {
    inWord_ = true;
    return;
  }
  if (!inWord_) return;
  if (rule_ == Rule::markup && !unicode::hasNonMark(text, start, end)) return;
  ++count_;
  inWord_ = false;
}

void WordCounter::readAll(const icu::UnicodeString& text, int32_t start, int32_t end) {
  // Boundaries are found on a copy, as if the range stood alone.
  const icu::UnicodeString part(text, start, end - start);
  const std::vector<int32_t> bounds = unicode::characterBoundaries(part);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) read(part, bounds[k], bounds[k + 1]);
}

}  // namespace vocalith::ttstext
