// The Unicode services vocabulary boosting works with, on UTF-8 text: case
// mapping without a locale, normalisation, user-perceived characters
// (extended grapheme clusters), character properties and trimming.
//
// Plain ASCII text takes short paths that give the same results as the
// general ones. Every function may be called from any thread.
#pragma once

#include <array>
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

// The scalars of valid UTF-8 text.
std::vector<Scalar> scalars(std::string_view text);
std::string utf8(Scalar scalar);
std::string utf8(const std::vector<Scalar>& scalars);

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
std::int64_t characterCount(std::string_view text);
// One key per character; two characters have equal keys exactly when they
// are canonically equivalent. Edit distances over keys count characters.
std::vector<std::int64_t> characterKeys(std::string_view text);
// The edit distance of two key lists (insertion, deletion, substitution cost 1).
std::int64_t editDistance(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// Edit distances from one key list to many others: what can be prepared
// about the first is prepared once. Not shared between threads.
class DistanceFrom {
 public:
  explicit DistanceFrom(std::vector<std::int64_t> keys);
  std::int64_t to(const std::vector<std::int64_t>& other) const;

 private:
  std::uint64_t matches(std::int64_t key) const;

  std::vector<std::int64_t> keys_;
  bool bitParallel_ = false;  // at most 64 keys: one bit each
  std::array<std::uint64_t, 128> ascii_{};
  std::vector<std::pair<std::int64_t, std::uint64_t>> others_;
};

// Character properties of one scalar.
bool isWhiteSpace(Scalar c);       // the White_Space property
bool isLineBreak(Scalar c);        // U+000A...U+000D, U+0085, U+2028, U+2029
bool isSpaceOrTab(Scalar c);       // general category Zs, or U+0009
bool isControlOrFormat(Scalar c);  // general categories Cc and Cf
bool isDecimalDigit(Scalar c);     // general category Nd
bool isLetterOrMark(Scalar c);     // general categories L and M
bool isAlphanumeric(Scalar c);     // general categories L, M and N
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);
// The first scalar of valid UTF-8 text; -1 for empty text.
Scalar firstScalar(std::string_view text);

// The text without the scalars at both ends for which `trimmed` holds.
template <typename Predicate>
std::string_view trim(std::string_view text, Predicate trimmed);
std::string_view trimWhiteSpace(std::string_view text);  // White_Space
std::string_view trimSpacesAndTabs(std::string_view text);

// --- template definitions ----------------------------------------------------

namespace detail {
// The scalar starting at `index` and the length of its encoding (valid UTF-8).
Scalar decodeAt(std::string_view text, std::size_t index, std::size_t& length);
// The scalar ending just before `end` and the index where it starts.
Scalar decodeBefore(std::string_view text, std::size_t end, std::size_t& start);
}  // namespace detail

template <typename Predicate>
std::string_view trim(std::string_view text, Predicate trimmed) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!trimmed(detail::decodeAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = 0;
    if (!trimmed(detail::decodeBefore(text, end, start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vocalith::unicode
