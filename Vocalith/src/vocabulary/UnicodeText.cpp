/*
 * Works on UTF-8 text through ICU and measures edit distances in user-perceived characters. Text
 * beyond ASCII is converted to ICU's UTF-16 strings for case mapping and normalisation, while
 * ASCII text is mostly handled byte by byte. For comparison, text is cut into characters, each is
 * decomposed and packed into one 64-bit key, and the distance functions then see only keys. Keys
 * of very long characters are numbered in order of first use, so they mean something only within
 * one run of the process. The break iterator and the distance tables are kept per thread, so
 * concurrent calls do not disturb each other.
 */
#include "vocabulary/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vocalith::unicode {
namespace {

// ICU lengths are int32_t, which bounds the text size; malformed bytes become U+FFFD instead of
// failing.
icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The instances belong to ICU, so the returned reference stays valid and must not be deleted.
const icu::Normalizer2& normalizer(bool compatibility, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compatibility ? (composed ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFKDInstance(status))
                    : (composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status));
  if (U_FAILURE(status) || !n) throw std::runtime_error("Unicode normalisation data is unavailable");
  return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool compatibility, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(compatibility, composed).normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return out;
}

// One character iterator per thread, made once and then only given new text.
icu::BreakIterator& characterIterator() {
  // An iterator carries its text and position, so threads cannot share one. If creation throws,
  // the variable stays uninitialised and the next call on this thread tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("Unicode character data is unavailable");
    return it;
  }();
  return *iterator;
}

// Keys of characters made of more than three scalars; rare enough to share
// one table, guarded by a mutex.
std::int64_t internedKey(const std::u32string& scalars) {
  static std::mutex mutex;
  static std::map<std::u32string, std::int64_t> table;
  std::lock_guard lock(mutex);
  // The number is computed before the insertion: the first sequence gets -1, the second -2. For a
  // known sequence emplace changes nothing and the earlier number is returned. Entries must not be
  // erased, or a later size would hand out a number still in use.
  const auto [it, inserted] = table.emplace(scalars, -static_cast<std::int64_t>(table.size()) - 1);
  return it->second;
}

// A character in canonical decomposed form as one key: a single scalar is its
// own value, two or three scalars are packed 21 bits each (the second is never
// zero), longer ones get a negative interned number.
std::int64_t keyOf(const icu::UnicodeString& decomposed) {
  std::u32string scalars;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    scalars.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  if (scalars.size() <= 3) {
    std::int64_t key = 0;
    // For e followed by U+0301 the key is 0x65 | 0x301 << 21. Three scalars fill 63 bits, so the
    // sign bit stays clear and packed keys cannot collide with the negative interned ones.
    for (std::size_t i = 0; i < scalars.size(); ++i) key |= static_cast<std::int64_t>(scalars[i]) << (21 * i);
    return key;
  }
  return internedKey(scalars);
}

}  // namespace

namespace detail {

// The index must lie inside the text. A malformed sequence still advances by at least one byte, so
// loops that add the length always end.
Scalar decodeAt(std::string_view text, std::size_t index, std::size_t& length) {
  int32_t i = static_cast<int32_t>(index);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  length = static_cast<std::size_t>(i) - index;
  return c < 0 ? 0xFFFD : c;
}

Scalar decodeBefore(std::string_view text, std::size_t end, std::size_t& start) {
  int32_t i = static_cast<int32_t>(end);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  start = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace detail

// Where char is signed, bytes from 0x80 up are negative and would pass the comparison without the
// cast. Empty text counts as ASCII.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairedUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = 0;
    out += utf8(detail::decodeAt(bytes, i, length));
    i += length;
  }
  return out;
}

std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  // Each scalar takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    out.push_back(detail::decodeAt(text, i, length));
    i += length;
  }
  return out;
}

std::string utf8(Scalar scalar) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, scalar, error);
  // Surrogates and values outside the Unicode range, including -1, cannot be encoded and yield the
  // three bytes of U+FFFD.
  if (error) return "\xEF\xBF\xBD";
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string utf8(const std::vector<Scalar>& scalars) {
  std::string out;
  for (Scalar c : scalars) out += utf8(c);
  return out;
}

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale keeps the result independent of the system language, such as the Turkish
  // treatment of i. The length may change: U+0130 becomes i plus U+0307.
  return toUtf8(toUnicode(text).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return toUtf8(toUnicode(text).toUpper(icu::Locale::getRoot()));
}

std::string nfkc(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return toUtf8(normalized(toUnicode(text), true, true));
}

std::string nfc(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return toUtf8(normalized(toUnicode(text), false, true));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // A difference is final only when both sides are ASCII: the Kelvin sign U+212A, for one,
  // decomposes to a plain K.
  if (isAscii(a) && isAscii(b)) return false;
  return normalized(toUnicode(a), false, false) == normalized(toUnicode(b), false, false);
}

std::string withoutDiacritics(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  const icu::UnicodeString decomposed = normalized(toUnicode(text), false, false);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Both tests are needed: a standalone ^ is a diacritic but not a mark and stays, as do
    // non-spacing marks without the diacritic property.
    if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
    kept.append(c);
  }
  // Composing again joins what decomposition split but the loop kept, such as Hangul syllables.
  return toUtf8(normalized(kept, false, true));
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (isAscii(text)) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // CR LF is the one pair of ASCII characters that forms one character.
      const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      out.push_back(text.substr(i, length));
      // The loop header adds the remaining 1, so a CR LF pair is stepped over whole.
      i += length - 1;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the UTF-8 bytes in place, so the boundaries found below are byte offsets and
  // can cut the view directly.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode text cannot be read");
  icu::BreakIterator& breaks = characterIterator();
  breaks.setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    throw std::runtime_error("Unicode text cannot be read");
  }
  for (int32_t start = breaks.first(), end = breaks.next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks.next()) {
    out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  // The iterator keeps its own copy of the UText; release ours and point it at nothing.
  utext_close(utext);
  // The iterator outlives this call and goes on referring to the string it is given, hence a
  // static one; without the reset it would keep pointing at the caller's bytes.
  static const icu::UnicodeString empty;
  breaks.setText(empty);
  return out;
}

std::int64_t characterCount(std::string_view text) {
  if (isAscii(text)) {
    std::int64_t count = static_cast<std::int64_t>(text.size());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      // A CR LF pair is one character: "a\r\nb" has 4 bytes and counts 3.
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  return static_cast<std::int64_t>(characters(text).size());
}

std::vector<std::int64_t> characterKeys(std::string_view text) {
  std::vector<std::int64_t> keys;
  if (isAscii(text)) {
    keys.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // The same packing as in keyOf, 13 | 10 << 21, so the pair matches one found in text that
        // took the general path.
        keys.push_back('\r' | (std::int64_t{'\n'} << 21));
        ++i;
      } else {
        keys.push_back(static_cast<unsigned char>(text[i]));
      }
    }
    return keys;
  }
  for (std::string_view character : characters(text)) {
    // Decomposing first gives a precomposed é and e plus U+0301 the same key.
    keys.push_back(keyOf(normalized(toUnicode(character), false, false)));
  }
  return keys;
}

namespace {

// The distance by Myers' bit-parallel algorithm in Hyyrö's form for edit
// distance: one bit per pattern key (at most 64), one step per text key.
template <typename Matches>
std::int64_t bitParallelDistance(std::size_t patternLength, const std::vector<std::int64_t>& text,
                                 const Matches& matches) {
  // Bit j of vp or vn says that the distance rises or falls by one between pattern rows j and j +
  // 1. The first column is 0, 1, 2 and so on, so it rises everywhere and ends at the pattern
  // length. That length must be 1 to 64, or the shift for the last bit is undefined.
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  const std::uint64_t last = std::uint64_t{1} << (patternLength - 1);
  auto distance = static_cast<std::int64_t>(patternLength);
  for (const std::int64_t key : text) {
    const std::uint64_t x = matches(key);
    // A set bit in d0 marks a cell equal to its upper left neighbour; the addition carries a match
    // upward through a run of rising rows.
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    // Only the last row holds the full distance. Pattern "a" against text "ab" starts at 1, drops
    // to 0 on the match and rises to 1 on b.
    if (hp & last) ++distance;
    if (hn & last) --distance;
    // The 1 shifted in stands for the top row, which grows by one per text key; without it,
    // leading text keys would cost nothing.
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return distance;
}

// The classic table, one row kept per thread.
std::int64_t tableDistance(const std::vector<std::int64_t>& pattern, const std::vector<std::int64_t>& text) {
  const std::size_t m = pattern.size();
  thread_local std::vector<std::int32_t> row;
  row.resize(m + 1);
  for (std::size_t j = 0; j <= m; ++j) row[j] = static_cast<std::int32_t>(j);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The single row is overwritten in place, so the old value to the upper left must be saved
    // before it is lost.
    std::int32_t diagonal = row[0];
    row[0] = static_cast<std::int32_t>(i + 1);
    const std::int64_t c = text[i];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::int32_t above = row[j];
      const std::int32_t substitution = diagonal + (pattern[j - 1] == c ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[m];
}

}  // namespace

// The size is read from keys_, not from the moved parameter; this relies on keys_ being declared
// before bitParallel_.
DistanceFrom::DistanceFrom(std::vector<std::int64_t> keys) : keys_(std::move(keys)), bitParallel_(keys_.size() <= 64) {
  if (!bitParallel_) return;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const std::int64_t key = keys_[i];
    // Bit i stands for position i, so a repeated key collects several bits: in "aba", a gets
    // binary 101 and b gets 010.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (key >= 0 && key < 128) {
      ascii_[static_cast<std::size_t>(key)] |= bit;
      continue;
    }
    auto it = std::find_if(others_.begin(), others_.end(), [&](const auto& e) { return e.first == key; });
    if (it == others_.end()) it = others_.insert(others_.end(), {key, 0});
    it->second |= bit;
  }
}

std::uint64_t DistanceFrom::matches(std::int64_t key) const {
  if (key >= 0 && key < 128) return ascii_[static_cast<std::size_t>(key)];
  for (const auto& [k, mask] : others_) {
    if (k == key) return mask;
  }
  // A key absent from the prepared list matches at no position.
  return 0;
}

std::int64_t DistanceFrom::to(const std::vector<std::int64_t>& other) const {
  // Empty lists must leave here, since the bit-parallel loop needs at least one key.
  if (keys_.empty()) return static_cast<std::int64_t>(other.size());
  if (bitParallel_) return bitParallelDistance(keys_.size(), other, [&](std::int64_t key) { return matches(key); });
  // The distance is symmetric, so the shorter list becomes the table's row to keep it small.
  return other.size() <= keys_.size() ? tableDistance(other, keys_) : tableDistance(keys_, other);
}

std::int64_t editDistance(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::vector<std::int64_t>& shorter = a.size() <= b.size() ? a : b;
  const std::vector<std::int64_t>& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty()) return static_cast<std::int64_t>(longer.size());
  // The table is needed only when both lists exceed 64 keys; 10 against 200 still takes 200
  // bit-parallel steps.
  if (shorter.size() > 64) return tableDistance(shorter, longer);
  // The pattern's match masks: ASCII keys in a table kept per thread (cleared
  // after use), the rest in a short list.
  thread_local std::array<std::uint64_t, 128> ascii{};
  std::vector<std::pair<std::int64_t, std::uint64_t>> others;
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    const std::int64_t key = shorter[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (key >= 0 && key < 128) {
      ascii[static_cast<std::size_t>(key)] |= bit;
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& e) { return e.first == key; });
    if (it == others.end()) it = others.insert(others.end(), {key, 0});
    it->second |= bit;
  }
  const std::int64_t distance = bitParallelDistance(shorter.size(), longer, [&](std::int64_t key) -> std::uint64_t {
    if (key >= 0 && key < 128) return ascii[static_cast<std::size_t>(key)];
    for (const auto& [k, mask] : others) {
      if (k == key) return mask;
    }
    return 0;
  });
  // The next call on this thread expects zeros; a leftover bit would count as a false match. Only
  // the entries set above need clearing.
  for (const std::int64_t key : shorter) {
    if (key >= 0 && key < 128) ascii[static_cast<std::size_t>(key)] = 0;
  }
  return distance;
}

bool isWhiteSpace(Scalar c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool isLineBreak(Scalar c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Tab is a control character, not a space separator, so it is tested by itself. No-break space
// qualifies; line feed does not.
bool isSpaceOrTab(Scalar c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isControlOrFormat(Scalar c) {
  const int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isDecimalDigit(Scalar c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// The macro turns the category into a single bit, so one AND tests several categories.
bool isLetterOrMark(Scalar c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

bool isAlphanumeric(Scalar c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

bool isUppercaseCharacter(std::string_view character) {
  const std::vector<Scalar> s = scalars(character);
  if (s.size() == 1 && u_hasBinaryProperty(s[0], UCHAR_UPPERCASE)) return true;
  // Handles characters of several scalars, such as E plus U+0301. The second condition rejects
  // digits and other caseless text, which both mappings leave alone.
  return uppercased(character) == character && lowercased(character) != character;
}

bool isLowercaseCharacter(std::string_view character) {
  const std::vector<Scalar> s = scalars(character);
  if (s.size() == 1 && u_hasBinaryProperty(s[0], UCHAR_LOWERCASE)) return true;
  // The mirror of the uppercase test: a caseless character equals its lowercase but also its
  // uppercase, and is refused.
  return lowercased(character) == character && uppercased(character) != character;
}

Scalar firstScalar(std::string_view text) {
  // Decoding needs at least one byte, and -1 cannot be mistaken for a scalar.
  if (text.empty()) return -1;
  std::size_t length = 0;
  return detail::decodeAt(text, 0, length);
}

std::string_view trimWhiteSpace(std::string_view text) { return trim(text, isWhiteSpace); }

// Line breaks at the ends stay, and they also shield spaces further in.
std::string_view trimSpacesAndTabs(std::string_view text) { return trim(text, isSpaceOrTab); }

}  // namespace vocalith::unicode
