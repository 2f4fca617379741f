// Numbers whose form carries their meaning: a minus sign, a dotted version
// number, a small fraction.
#include <unicode/uchar.h>

#include <string>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/Passes.hpp"
#include "tts/kokoro/SpellOut.hpp"

namespace vocalith {

using namespace ttstext;
using icu::UnicodeString;

namespace {

bool isAsciiDigit(UChar32 c) { return c >= u'0' && c <= u'9'; }

// A character before a number that makes it part of something longer: a
// word ("mp3"), a path or date ("1/2/2024"), a dotted number ("1.2").
bool continuesBefore(UChar32 c) { return passes::isWordCharacter(c) || c == u'/' || c == u'.'; }

// One part of a dotted number: its value, or its digits one by one when it
// starts with a zero ("1.02.3") or is too long for a number.
UnicodeString partWords(const UnicodeString& part) {
  if (part.length() > 1 && part.charAt(0) == u'0') return digitWords(part);
  const auto value = parseInteger(part);
  return value ? cardinal(*value) : digitWords(part);
}

// "half", "third", ... "tenth", and their plurals.
UnicodeString denominatorWord(int denominator, bool plural) {
  static const char16_t* const words[] = {u"third",   u"quarter", u"fifth", u"sixth",
                                          u"seventh", u"eighth",  u"ninth", u"tenth"};
  if (denominator == 2) return plural ? u"halves" : u"half";
  UnicodeString word(words[denominator - 3]);
  if (plural) word.append(u's');
  return word;
}

}  // namespace

namespace passes {

// "-12 degrees", "-5°C", "-$5", "x = −3": a minus sign right before a number,
// with no word, number or point before it, is read "minus"; "COVID-19" and
// the ranges that an earlier pass has read keep theirs.
UnicodeString expandSigns(const UnicodeString& input) {
  static const auto pattern = compilePattern(R"((?<![\w\-.\x{2212}])[\-\x{2212}](?=[\$£€]?\d))");
  return replaceAll(*pattern, input, UnicodeString(u"minus "));
}

// "v2.1.3" reads "version two point one point three", and "1.2.3" (three or
// more parts; two are a decimal number) "one point two point three".
UnicodeString expandVersions(const UnicodeString& input) {
  static const auto pattern = compilePattern(R"((?<![\w.])([vV](?=\d+\.\d))?(\d+(?:\.\d+)+)(?!\w|\.\d))");
  return rewriteMatches(*pattern, input, [](const icu::RegexMatcher& match, UnicodeString& out) {
    const bool version = !group(match, 1).isEmpty();
    const UnicodeString number = group(match, 2);
    int32_t parts = 1;
    for (int32_t i = 0; i < number.length(); ++i) parts += number.charAt(i) == u'.' ? 1 : 0;
    if (!version && parts < 3) return false;
    if (version) out.append(u"version ");
    for (int32_t start = 0; start <= number.length();) {
      int32_t end = number.indexOf(u'.', start);
      if (end < 0) end = number.length();
      if (start > 0) out.append(u" point ");
      out.append(partWords(UnicodeString(number, start, end - start)));
      start = end + 1;
    }
    return true;
  });
}

int32_t smallFractionEnd(const UnicodeString& text, int32_t start) {
  const int32_t length = text.length();
  if (start + 2 >= length || (start > 0 && continuesBefore(text.char32At(start - 1)))) return -1;
  const UChar32 numerator = text.charAt(start);
  if (numerator < u'1' || numerator > u'9' || text.charAt(start + 1) != u'/') return -1;
  int32_t end = start + 2;
  int denominator = 0;
  while (end < length && end < start + 4 && isAsciiDigit(text.charAt(end))) {
    denominator = denominator * 10 + (text.charAt(end++) - u'0');
  }
  if (end == start + 2 || denominator > 10 || numerator - u'0' >= denominator) return -1;
  // Not a longer number, date or word: "1/23", "1/2/2024", "1/2a", "1/2.5".
  if (end < length) {
    const UChar32 next = text.char32At(end);
    if (isWordCharacter(next) || next == u'/') return -1;
    if ((next == u'.' || next == u',') && end + 1 < length && isAsciiDigit(text.charAt(end + 1))) return -1;
  }
  return end;
}

int32_t wholeNumberBefore(const UnicodeString& text, int32_t fractionStart) {
  int32_t i = fractionStart;
  while (i > 0 && text.charAt(i - 1) == u' ') --i;
  if (i == fractionStart) return -1;
  const int32_t digitsEnd = i;
  while (i > 0 && isAsciiDigit(text.charAt(i - 1))) --i;
  if (i == digitsEnd || (i > 0 && continuesBefore(text.char32At(i - 1)))) return -1;
  // A whole part too long for a number is no mixed number.
  return parseInteger(UnicodeString(text, i, digitsEnd - i)) ? i : -1;
}

// "1/2" reads "one half", "3/4" "three quarters" and "1 1/2" "one and a half".
UnicodeString expandFractions(const UnicodeString& input) {
  UnicodeString out;
  int32_t copied = 0;
  for (int32_t slash = input.indexOf(u'/'); slash >= 0; slash = input.indexOf(u'/', slash + 1)) {
    const int32_t start = slash - 1;
    const int32_t end = start < copied ? -1 : smallFractionEnd(input, start);
    if (end < 0) continue;
    const int numerator = input.charAt(start) - u'0';
    const auto denominator = static_cast<int>(*parseInteger(UnicodeString(input, slash + 1, end - slash - 1)));
    int32_t from = start;
    UnicodeString words;
    if (const int32_t whole = wholeNumberBefore(input, start); whole >= copied) {
      from = whole;
      words = cardinal(*parseInteger(UnicodeString(input, whole, input.indexOf(u' ', whole) - whole)));
      words.append(u" and ").append(numerator == 1 ? UnicodeString(u"a") : cardinal(numerator));
    } else {
      words = cardinal(numerator);
    }
    words.append(u' ').append(denominatorWord(denominator, numerator != 1));
    out.append(input, copied, from - copied).append(words);
    copied = end;
  }
  if (copied == 0) return input;
  return out.append(input, copied, input.length() - copied);
}

}  // namespace passes

}  // namespace vocalith
