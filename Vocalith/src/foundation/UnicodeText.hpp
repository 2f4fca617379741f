// The Unicode services the speech package's text code works with, on UTF-8
// text: validation and repair, case mapping without a locale, normalisation,
// user-perceived characters (extended grapheme clusters), character
// properties and trimming. UnicodeTextIcu.hpp adds the same services on ICU
// strings; this header keeps ICU out of the files that need only UTF-8.
//
// Plain ASCII text takes short paths that give the same results as the
// general ones. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::unicode {

using Scalar = std::int32_t;  // a Unicode scalar value (code point)

bool isAscii(std::string_view text);
bool isValidUtf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// The scalar at `index`, and `index` moved past it. An invalid sequence gives
// U+FFFD and is passed over by its maximal subpart.
Scalar nextScalar(std::string_view text, std::size_t& index);
// The same, with the length of the sequence read.
Scalar decodeAt(std::string_view text, std::size_t index, std::size_t& length);
// The scalars of the text; each invalid sequence gives U+FFFD.
std::vector<Scalar> scalars(std::string_view text);
std::string utf8(Scalar scalar);
std::string utf8(const std::vector<Scalar>& scalars);
// The first scalar of the text; -1 for empty text.
Scalar firstScalar(std::string_view text);

// The Unicode default case mappings (full mappings, no locale).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Normalisation forms KC and C.
std::string nfkc(std::string_view text);
std::string nfc(std::string_view text);
// Canonically equivalent texts compare equal.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The text with its diacritic marks removed (diacritic-insensitive folding).
std::string withoutDiacritics(std::string_view text);

// The user-perceived characters, as views into `text`.
std::vector<std::string_view> characters(std::string_view text);
// Their UTF-8 offsets: 0, the end of the first character, ..., text.size().
std::vector<std::size_t> characterBoundaries(std::string_view text);
std::int64_t characterCount(std::string_view text);
// One key per character; two characters have equal keys exactly when they
// are canonically equivalent. Edit distances over keys count characters.
std::vector<std::int64_t> characterKeys(std::string_view text);

// Character properties of one scalar.
bool isWhiteSpace(Scalar c);       // the White_Space property
bool isLineBreak(Scalar c);        // U+000A...U+000D, U+0085, U+2028, U+2029
bool isSpaceOrTab(Scalar c);       // general category Zs, or U+0009
bool isControlOrFormat(Scalar c);  // general categories Cc and Cf
bool isDecimalDigit(Scalar c);     // general category Nd
bool isMark(Scalar c);             // general category M (Mn, Mc, Me)
bool isLetterOrMark(Scalar c);     // general categories L and M
bool isAlphanumeric(Scalar c);     // general categories L, M and N
bool isLetterOrNumber(Scalar c);   // the Alphabetic property, or any numeric type
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);

// The text without these scalars at both ends.
std::string_view trimWhiteSpace(std::string_view text);  // White_Space
std::string_view trimSpacesAndTabs(std::string_view text);

}  // namespace vocalith::unicode
