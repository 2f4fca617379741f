/*
 * Implements the text services on ICU and the support::utf8 helpers. Most UTF-8 functions first
 * test for ASCII and answer directly; other text is converted to UTF-16, handled by ICU and
 * converted back. Splitting into characters is the base for counting and keys: characterBoundaries
 * finds the offsets, characters cuts views from them, and characterKeys turns each view into an
 * integer. The shared state is a break iterator for each thread and a table of keys behind a
 * mutex. ICU failures in normalisation and splitting are thrown as std::runtime_error.
 */
#include "foundation/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "foundation/UnicodeTextIcu.hpp"
#include "support/utf8.hpp"

namespace vocalith::unicode {
namespace {

enum class Form { nfc, nfd, nfkc };

// ICU owns these instances and keeps them for the life of the program, so returning a reference is
// fine and nobody deletes them.
const icu::Normalizer2& normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = form == Form::nfc   ? icu::Normalizer2::getNFCInstance(status)
                              : form == Form::nfd ? icu::Normalizer2::getNFDInstance(status)
                                                  : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || !n) throw std::runtime_error("Unicode normalisation data is unavailable");
  return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, Form form) {
  const icu::Normalizer2& n = normalizer(form);
  UErrorCode status = U_ZERO_ERROR;
  // Text already in the wanted form is returned without being rebuilt. If the check itself fails,
  // the code falls through to the full normalisation.
  if (n.isNormalized(text, status) && U_SUCCESS(status)) return text;
  // ICU functions return at once when handed a failed status, so it has to be reset before the
  // next call.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = n.normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return out;
}

// One character iterator per thread, cloned from one prototype. Each walk
// runs to its end before returning and then points it at nothing, so no two
// walks share it and it keeps no pointer into a caller's text.
icu::BreakIterator& characterIterator() {
  // Built once, on first use, by whichever thread comes first. If the lambda throws, the static
  // stays uninitialised and the next call tries again.
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("Unicode character data is unavailable");
    return it;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> iterator(prototype->clone());
  return *iterator;
}

void releaseText(icu::BreakIterator& breaks) {
  // Static because the iterator refers to the string it is given instead of copying it; a local
  // one would leave it pointing at a dead object.
  static const icu::UnicodeString empty;
  breaks.setText(empty);
}

// The ASCII characters of `text`: each byte alone, except CR LF, the one pair
// of ASCII characters that forms one character.
template <typename Visit>
void forEachAsciiCharacter(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    // A lone CR, or the LF in "\n\r", is one character of length 1; only CR directly followed by
    // LF has length 2.
    const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    visit(i, length);
    i += length;
  }
}

// ASCII text with the 26 letters from `from` on moved to those from `to` on.
std::string withAsciiLettersMoved(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    // With from 'A' and to 'a', 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Characters outside the
    // 26 letters stay.
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return out;
}

// Keys of characters made of more than three scalars; rare enough to share
// one table, guarded by a mutex.
std::int64_t internedKey(const std::u32string& scalars) {
  static std::mutex mutex;
  static std::map<std::u32string, std::int64_t> table;
  std::lock_guard lock(mutex);
  // The first entry gets -1, the second -2, and so on. emplace keeps an existing entry, so the
  // same scalars get the same number again. The numbers depend on the order of first use, so they
  // are valid only within this process and must not be stored. Entries are never removed.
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
  // Three scalars of 21 bits fill 63 bits, which leaves the sign bit clear. Packed keys are
  // therefore never negative and cannot collide with interned ones.
  if (scalars.size() <= 3) {
    std::int64_t key = 0;
    // The first scalar lands in the lowest bits: "é" decomposes to U+0065 U+0301, which gives 0x65
    // | (0x301 << 21) = 1612709989.
    for (std::size_t i = 0; i < scalars.size(); ++i) key |= static_cast<std::int64_t>(scalars[i]) << (21 * i);
    return key;
  }
  return internedKey(scalars);
}

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------

Scalar decodeAt(std::string_view text, std::size_t index, std::size_t& length) {
  const support::utf8::Sequence sequence = support::utf8::next(text, index);
  length = sequence.length;
  return static_cast<Scalar>(sequence.scalar);
}

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: there the byte 0xC3 is negative and would pass as less
  // than 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view text) { return support::utf8::valid(text); }

std::string repairedUtf8(std::string_view bytes) { return support::utf8::repaired(bytes); }

Scalar nextScalar(std::string_view text, std::size_t& index) {
  std::size_t length = 0;
  const Scalar c = decodeAt(text, index, length);
  index += length;
  return c;
}

std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  // An upper bound, since each scalar takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    out.push_back(decodeAt(text, i, length));
    i += length;
  }
  return out;
}

std::string utf8(Scalar scalar) {
  std::string out;
  support::utf8::append(out, static_cast<char32_t>(scalar));
  return out;
}

std::string utf8(const std::vector<Scalar>& scalars) {
  std::string out;
  for (Scalar c : scalars) support::utf8::append(out, static_cast<char32_t>(c));
  return out;
}

Scalar firstScalar(std::string_view text) {
  if (text.empty()) return -1;
  std::size_t length = 0;
  return decodeAt(text, 0, length);
}

icu::UnicodeString fromUtf8(std::string_view text) {
  // The length is passed explicitly, so a NUL inside the text does not end it.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::size_t utf8Offset(const icu::UnicodeString& text, int32_t utf16Offset) {
  return utf8Offsets(text, {utf16Offset}).front();
}

// Answers the offsets in ascending order, so the text is walked once however many there are, and
// writes each answer at the position of its question. For "é😀a" and offsets {3, 1}, offset 1 is
// answered first with 2 bytes, then offset 3 with 2 + 4 = 6, and the result is {6, 2}.
std::vector<std::size_t> utf8Offsets(const icu::UnicodeString& text, const std::vector<int32_t>& utf16Offsets) {
  std::vector<std::size_t> order(utf16Offsets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return utf16Offsets[a] < utf16Offsets[b]; });
  std::vector<std::size_t> out(utf16Offsets.size());
  std::size_t bytes = 0;
  int32_t i = 0;
  for (const std::size_t q : order) {
    // A scalar that starts before the offset counts whole.
    for (; i < utf16Offsets[q] && i < text.length();) {
      const UChar32 c = text.char32At(i);
      bytes += U8_LENGTH(c);
      i += U16_LENGTH(c);
    }
    out[q] = bytes;
  }
  return out;
}

int32_t utf16Offset(std::string_view utf8, std::size_t utf8Offset) {
  int32_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const support::utf8::Sequence sequence = support::utf8::next(utf8, at);
    // Stops at the first sequence that ends after the offset. In "éa", offset 1 lies inside the
    // two bytes of "é" and gives 0, while offset 2 gives 1. An offset past the end gives the
    // UTF-16 length of the text.
    if (at + sequence.length > utf8Offset) {
      if (at < utf8Offset) return units;  // inside a sequence
      break;
    }
    units += U16_LENGTH(sequence.scalar);
    at += sequence.length;
  }
  return units;
}

// ---- Case and normalisation -------------------------------------------------

std::string lowercased(std::string_view text) {
  // The root locale in the ICU path keeps results independent of the user's language, so "I"
  // lowers to "i" even on a Turkish system.
  return isAscii(text) ? withAsciiLettersMoved(text, 'A', 'a') : toUtf8(lowercased(fromUtf8(text)));
}

std::string uppercased(std::string_view text) {
  // Full mappings can change the length: "ß" becomes "SS". Offsets into the input do not hold for
  // the output.
  return isAscii(text) ? withAsciiLettersMoved(text, 'a', 'A') : toUtf8(fromUtf8(text).toUpper(icu::Locale::getRoot()));
}

icu::UnicodeString lowercased(const icu::UnicodeString& text) {
  icu::UnicodeString out(text);
  out.toLower(icu::Locale::getRoot());
  return out;
}

std::string nfkc(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return toUtf8(normalized(fromUtf8(text), Form::nfkc));
}

std::string nfc(std::string_view text) {
  // ASCII text is always composed.
  if (isAscii(text)) return std::string(text);
  return toUtf8(nfc(fromUtf8(text)));
}

icu::UnicodeString nfc(const icu::UnicodeString& text) { return normalized(text, Form::nfc); }

icu::UnicodeString nfd(const icu::UnicodeString& text) { return normalized(text, Form::nfd); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both texts must be ASCII for this shortcut. One alone is not enough, since the Kelvin sign
  // U+212A is canonically equivalent to the ASCII letter K.
  if (isAscii(a) && isAscii(b)) return false;
  return nfd(fromUtf8(a)) == nfd(fromUtf8(b));
}

std::string withoutDiacritics(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  // Decomposing first splits "é" into "e" and U+0301, so that the mark can be dropped by itself.
  // Letters with no decomposition, such as "ø", stay as they are.
  const icu::UnicodeString decomposed = nfd(fromUtf8(text));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Both conditions are needed: a mark that is not a diacritic stays, and so does a diacritic
    // that stands as a character of its own, such as "^".
    if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
    kept.append(c);
  }
  // Composes again what the decomposition took apart and the loop kept, such as Hangul syllables.
  return toUtf8(nfc(kept));
}

// ---- Characters -------------------------------------------------------------

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> out;
  // Empty text counts as ASCII and gives the single boundary 0.
  if (isAscii(text)) {
    out.reserve(text.size() + 1);
    forEachAsciiCharacter(text, [&](std::size_t start, std::size_t) { out.push_back(start); });
    out.push_back(text.size());
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened over the UTF-8 bytes directly, so the iterator reports byte offsets and nothing has to
  // be converted from UTF-16. The UText does not copy the bytes; `text` must stay alive until
  // releaseText.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    throw std::runtime_error("Unicode text cannot be read");
  }
  icu::BreakIterator& breaks = characterIterator();
  breaks.setText(utext, status);
  if (U_SUCCESS(status)) {
    for (int32_t b = breaks.first(); b != icu::BreakIterator::DONE; b = breaks.next()) {
      out.push_back(static_cast<std::size_t>(b));
    }
  }
  // The iterator keeps its own copy of the UText; release ours and point it at nothing.
  utext_close(utext);
  releaseText(breaks);
  // Checked only after the UText is closed and the iterator released, so a failure leaves the
  // thread's iterator ready for the next walk.
  if (U_FAILURE(status)) throw std::runtime_error("Unicode text cannot be read");
  return out;
}

std::vector<int32_t> characterBoundaries(const icu::UnicodeString& text) {
  std::vector<int32_t> out;
  out.reserve(static_cast<std::size_t>(text.length()) + 1);
  icu::BreakIterator& breaks = characterIterator();
  breaks.setText(text);
  for (int32_t b = breaks.first(); b != icu::BreakIterator::DONE; b = breaks.next()) out.push_back(b);
  // Guarantees at least one boundary, so callers may read the first element without a check.
  if (out.empty()) out.push_back(0);
  releaseText(breaks);
  return out;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  // No characters at all, unlike characterBoundaries, which still gives one boundary for empty
  // text.
  if (text.empty()) return out;
  if (isAscii(text)) {
    out.reserve(text.size());
    forEachAsciiCharacter(text,
                          [&](std::size_t start, std::size_t length) { out.push_back(text.substr(start, length)); });
    return out;
  }
  const std::vector<std::size_t> bounds = characterBoundaries(text);
  out.reserve(bounds.size());
  // n + 1 boundaries enclose n characters, hence the start at 1. The views point into the caller's
  // text and are valid only as long as it is.
  for (std::size_t k = 1; k < bounds.size(); ++k) out.push_back(text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]));
  return out;
}

std::int64_t characterCount(std::string_view text) {
  if (isAscii(text)) {
    std::int64_t count = 0;
    // CR LF counts once, so "a\r\nb" has 3 characters.
    forEachAsciiCharacter(text, [&](std::size_t, std::size_t) { ++count; });
    return count;
  }
  return static_cast<std::int64_t>(characters(text).size());
}

std::vector<std::int64_t> characterKeys(std::string_view text) {
  std::vector<std::int64_t> keys;
  if (isAscii(text)) {
    keys.reserve(text.size());
    forEachAsciiCharacter(text, [&](std::size_t start, std::size_t length) {
      // Must give the same numbers as keyOf, because keys from ASCII and other texts are compared
      // with each other. CR LF is packed like any two scalars: 13 | (10 << 21) = 20971533.
      keys.push_back(length == 2 ? '\r' | (std::int64_t{'\n'} << 21) : static_cast<unsigned char>(text[start]));
    });
    return keys;
  }
  // Each character is decomposed before it is keyed, so a precomposed "é" and "e" with a combining
  // accent get the same key.
  for (std::string_view character : characters(text)) keys.push_back(keyOf(nfd(fromUtf8(character))));
  return keys;
}

// The Emoji property also covers the ASCII digits, "#" and "*", so a range holding just "7" gives
// true. An empty range gives false.
bool hasEmoji(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// False for an empty range as well as for one made only of marks.
bool hasNonMark(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (!isMark(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// ---- Character properties ---------------------------------------------------

bool isWhiteSpace(Scalar c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool isLineBreak(Scalar c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isSpaceOrTab(Scalar c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isControlOrFormat(Scalar c) {
  const int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isDecimalDigit(Scalar c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// U_GET_GC_MASK gives one bit for the general category, so a single AND tests for a whole group of
// categories. The next two functions work the same way with wider masks.
bool isMark(Scalar c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

bool isLetterOrMark(Scalar c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

bool isAlphanumeric(Scalar c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

bool isLetterOrNumber(Scalar c) {
  // The numeric type takes in characters such as "½" and "²" as well as decimal digits. A
  // combining accent like U+0301 is neither alphabetic nor numeric, so it fails here although
  // isAlphanumeric accepts it.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUppercaseCharacter(std::string_view character) {
  const std::vector<Scalar> s = scalars(character);
  // The property decides for single scalars, including capitals without a case mapping, such as
  // the mathematical bold A, which the comparison below would miss.
  if (s.size() == 1 && u_hasBinaryProperty(s[0], UCHAR_UPPERCASE)) return true;
  // Covers characters of several scalars, such as "E" with a combining accent. The second half
  // rules out caseless ones: "1" equals its own upper case but also its lower case.
  return uppercased(character) == character && lowercased(character) != character;
}

bool isLowercaseCharacter(std::string_view character) {
  const std::vector<Scalar> s = scalars(character);
  // Needed for letters such as "ª", which have the Lowercase property but no upper-case form.
  if (s.size() == 1 && u_hasBinaryProperty(s[0], UCHAR_LOWERCASE)) return true;
  return lowercased(character) == character && uppercased(character) != character;
}

// ---- Trimming -----------------------------------------------------------------

std::string_view trimWhiteSpace(std::string_view text) {
  // Gives a view into the caller's text, not a copy.
  return support::utf8::trimmed(text, [](char32_t c) { return isWhiteSpace(static_cast<Scalar>(c)); });
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return support::utf8::trimmed(text, [](char32_t c) { return isSpaceOrTab(static_cast<Scalar>(c)); });
}

icu::UnicodeString trimmed(const icu::UnicodeString& text, bool (*drop)(Scalar)) {
  int32_t start = 0;
  int32_t end = text.length();
  // If `drop` holds for all scalars, this loop runs to the end, the second one does nothing and
  // the result is empty.
  while (start < end) {
    const UChar32 c = text.char32At(start);
    if (!drop(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // char32At returns the whole scalar even when the index is on the second half of a surrogate
    // pair, so end - 1 works for both lengths and U16_LENGTH then steps back over the full pair.
    const UChar32 c = text.char32At(end - 1);
    if (!drop(c)) break;
    end -= U16_LENGTH(c);
  }
  if (start == 0 && end == text.length()) return text;
  return icu::UnicodeString(text, start, end - start);
}

}  // namespace vocalith::unicode
