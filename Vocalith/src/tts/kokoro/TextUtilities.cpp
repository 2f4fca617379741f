/*
 * Splits and tests UTF-8 text by Unicode units for callers that hold no ICU strings. Each function
 * converts its input to UTF-16, works on offsets there and returns UTF-8 pieces or a yes or no.
 */
#include "vocalith/tts/kokoro/TextUtilities.hpp"

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith {

using namespace unicode;

std::vector<std::string> unicodeScalarStrings(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  std::vector<std::string> out;
  for (int32_t i = 0; i < unicode.length();) {
    const UChar32 c = unicode.char32At(i);
    out.push_back(toUtf8(icu::UnicodeString(c)));
    // Characters outside the BMP take two UTF-16 units, so a step of one would land inside a pair.
    i += U16_LENGTH(c);
  }
  return out;
}

std::vector<std::string> splitOnWhitespace(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  const std::vector<int32_t> bounds = characterBoundaries(unicode);
  std::vector<std::string> out;
  int32_t pieceStart = 0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    // The first scalar decides whether a character is whitespace. Runs of whitespace give no empty
    // pieces: " a  b" yields "a" and "b".
    if (!isWhiteSpace(unicode.char32At(bounds[k]))) continue;
    if (bounds[k] > pieceStart) out.push_back(toUtf8(icu::UnicodeString(unicode, pieceStart, bounds[k] - pieceStart)));
    pieceStart = bounds[k + 1];
  }
  // The last piece has no whitespace after it to close it.
  if (unicode.length() > pieceStart) out.push_back(toUtf8(icu::UnicodeString(unicode, pieceStart)));
  return out;
}

bool containsNonMarkScalar(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  return hasNonMark(unicode, 0, unicode.length());
}

bool isEmojiCharacter(std::string_view character) {
  const icu::UnicodeString unicode = fromUtf8(character);
  return hasEmoji(unicode, 0, unicode.length());
}

std::vector<std::string> userPerceivedCharacters(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  const std::vector<int32_t> bounds = characterBoundaries(unicode);
  std::vector<std::string> out;
  out.reserve(bounds.size());
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    out.push_back(toUtf8(icu::UnicodeString(unicode, bounds[k], bounds[k + 1] - bounds[k])));
  }
  return out;
}

}  // namespace vocalith
