// Small text operations that the Kokoro text front end and chunker share.
// Texts are UTF-8; invalid sequences read as U+FFFD. All are pure and may run
// on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// One text per Unicode scalar, in order, white space included, so combining
// marks become texts of their own. An empty text gives an empty list.
std::vector<std::string> unicodeScalarStrings(std::string_view text);

// The text split at every character with the White_Space property (blanks,
// tabs, line breaks, ...), empty pieces dropped.
std::vector<std::string> splitOnWhitespace(std::string_view text);

// True when a scalar of the text (normally one character) is not a combining
// mark (general categories Mn, Mc, Me); false for an empty text.
bool containsNonMarkScalar(std::string_view text);

// The emoji test of one user-perceived character: true when any of its scalars
// has the property Emoji or Emoji_Presentation (which includes the digits, "#",
// "*", "©", "®" and "™"); false for an empty text.
bool isEmojiCharacter(std::string_view character);

// The user-perceived characters (extended grapheme clusters) of the text.
std::vector<std::string> userPerceivedCharacters(std::string_view text);

}  // namespace vocalith
