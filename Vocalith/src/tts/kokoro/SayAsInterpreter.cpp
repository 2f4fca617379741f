/*
 * Turns the content of a say-as tag into spoken English words. sayAs trims the content, picks a
 * renderer by the lowercased interpret-as value, and falls back to the trimmed content when that
 * renderer cannot read it. Renderers that can fail say so with an empty optional, so unreadable
 * content is not an error. Numbers go through parseInteger into cardinal, or into the public
 * builders for ordinals, years and fractions, whose UTF-8 results are converted back to ICU
 * strings. What stays between calls is a compiled pattern and the date layout table, both constant
 * once made.
 */
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

#include <unicode/uchar.h>

#include <cstdlib>
#include <vector>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/SayAs.hpp"
#include "tts/kokoro/SpellOut.hpp"

namespace vocalith {

using namespace ttstext;
using namespace unicode;
using icu::UnicodeString;

namespace {

UnicodeString word(std::string_view text) { return fromUtf8(text); }

// The absolute value as unsigned. Adding 1 before negating keeps the smallest int64 from
// overflowing: its magnitude, 2^63, does not fit in a signed 64-bit integer.
std::uint64_t magnitude(std::int64_t n) {
  return n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
}

// Accepts every Unicode numeric type, not just ASCII digits, so characters such as "½" pass too.
// Callers must still expect the parse that follows to fail.
bool isNumericCharacter(const UnicodeString& text, int32_t start) {
  return u_getIntPropertyValue(text.char32At(start), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The characters of `text` that `keep` accepts (by their first scalar), in order.
template <typename Keep>
UnicodeString keptCharacters(const UnicodeString& text, Keep keep) {
  const std::vector<int32_t> bounds = characterBoundaries(text);
  UnicodeString out;
  // The boundaries include both ends of the text, so n characters have n + 1 entries and the loop
  // stops one short. A kept character is copied whole, with its combining marks.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (keep(text, bounds[k])) out.append(text, bounds[k], bounds[k + 1] - bounds[k]);
  }
  return out;
}

// "3.5" → "three point five": one point between whole digits (possibly none,
// with an optional minus) and fraction digits.
std::optional<UnicodeString> decimalWords(const UnicodeString& text) {
  const int32_t point = text.indexOf(u'.');
  // A second point means grouping, not a decimal: "1.234.567" is refused here and renderCardinal
  // then reads it as 1234567.
  if (point < 0 || text.indexOf(u'.', point + 1) >= 0) return std::nullopt;
  UnicodeString whole(text, 0, point);
  const UnicodeString fraction(text, point + 1);
  // "3." has no fraction to read, so it is refused here and ends up as the plain integer 3.
  if (fraction.isEmpty()) return std::nullopt;
  for (int32_t i = 0; i < fraction.length(); ++i) {
    if (fraction.charAt(i) < u'0' || fraction.charAt(i) > u'9') return std::nullopt;
  }
  // The minus is taken off and spoken separately because an integer cannot hold the sign of
  // "-0.5", which must read "minus zero point five".
  const bool negative = whole.startsWith(u"-");
  if (negative) whole.remove(0, 1);
  UnicodeString out;
  if (negative) out.append(u"minus ");
  if (!whole.isEmpty()) {
    const auto value = parseInteger(whole);
    // One minus is already gone, so a sign still in front makes the number malformed.
    if (!value || whole.startsWith(u"+") || whole.startsWith(u"-")) return std::nullopt;
    out.append(cardinal(*value)).append(u' ');
  }
  return out.append(u"point ").append(digitWords(fraction));
}

// Drops currency signs, commas and other text before reading: "$1,234.50" becomes "1234.50" and
// then "one thousand two hundred thirty-four point five zero".
std::optional<UnicodeString> renderCardinal(const UnicodeString& content) {
  UnicodeString kept = keptCharacters(content, [](const UnicodeString& text, int32_t at) {
    const char16_t c = text.charAt(at);
    return c == u'-' || c == u'.' || isNumericCharacter(text, at);
  });
  // The decimal reading must come before the points are removed, or "3.5" would be read as
  // thirty-five.
  if (auto decimal = decimalWords(kept)) return decimal;
  // Several points group thousands, like commas.
  kept.findAndReplace(UnicodeString(u"."), UnicodeString());
  if (auto value = parseInteger(kept)) return cardinal(*value);
  return std::nullopt;
}

std::optional<UnicodeString> renderOrdinal(const UnicodeString& content) {
  // Letters fall away here, so "21st" leaves "21" and gives "twenty-first".
  const UnicodeString kept = keptCharacters(content, isNumericCharacter);
  if (auto value = parseInteger(kept)) return fromUtf8(SayAsInterpreter::ordinalWords(*value));
  return std::nullopt;
}

// Puts one space between user-perceived characters, so a letter and its combining accent stay
// together. Spaces in the content count as characters and are kept.
UnicodeString renderCharacters(const UnicodeString& content) {
  const std::vector<int32_t> bounds = characterBoundaries(content);
  UnicodeString out;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (k > 0) out.append(u' ');
    out.append(content, bounds[k], bounds[k + 1] - bounds[k]);
  }
  return out;
}

const icu::RegexPattern& numberRunPattern() {
  static const auto pattern = compilePattern(R"(\d+)");
  return *pattern;
}

enum class DateField { month, day, year };

// The fields each date format reads, in order; any other format reads as "mdy".
const std::vector<DateField>& dateLayout(const UnicodeString& format) {
  using enum DateField;
  // The first entry must stay "mdy", since the lookup returns the front entry for a name it does
  // not find. The table is static, so the returned reference stays valid.
  static const std::vector<std::pair<UnicodeString, std::vector<DateField>>> layouts = {
      {u"mdy", {month, day, year}},
      {u"dmy", {day, month, year}},
      {u"ymd", {year, month, day}},
      {u"md", {month, day}},
      {u"dm", {day, month}},
      {u"y", {year}},
      {u"m", {month}},
      {u"d", {day}},
  };
  for (const auto& [name, fields] : layouts) {
    if (name == format) return fields;
  }
  return layouts.front().second;
}

// Takes the digit runs in order and gives them to the layout's fields, whatever separates them.
// "2024-03-15" as "ymd" gives 2024, 3 and 15, read as "twenty twenty-four", the month's name and
// "fifteenth".
std::optional<UnicodeString> renderDate(const UnicodeString& content, const std::optional<UnicodeString>& format) {
  std::vector<std::int64_t> numbers;
  // The rewriter serves just to visit the matches: the callback collects numbers and the rewritten
  // text is not used.
  rewriteMatches(numberRunPattern(), content, [&](const icu::RegexMatcher& match, UnicodeString&) {
    if (auto value = parseInteger(group(match, 0))) numbers.push_back(*value);
    return false;
  });
  if (numbers.empty()) return std::nullopt;
  const std::vector<DateField>& fields = dateLayout(format ? lowercased(*format) : UnicodeString(u"mdy"));
  // Too few numbers refuse the date, while surplus ones are ignored: "3/15/2024" as "md" reads 3
  // and 15.
  if (numbers.size() < fields.size()) return std::nullopt;
  UnicodeString out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(u' ');
    const std::int64_t n = numbers[i];
    switch (fields[i]) {
      case DateField::month:
        // This check also guards the table index below. The month number is the index itself, so
        // slot 0 of monthNames is not used here.
        if (n < 1 || n > 12) return std::nullopt;
        out.append(word(SayAsInterpreter::monthNames[static_cast<std::size_t>(n)]));
        break;
      case DateField::day: out.append(fromUtf8(SayAsInterpreter::ordinalWords(n))); break;
      case DateField::year: out.append(fromUtf8(SayAsInterpreter::yearWords(n))); break;
    }
  }
  return out;
}

// The digits right before the first `mark` that has any, read as an integer;
// 0 when there are none or they do not parse. A walk back from each mark, so a
// long run of digits without one costs one look per digit.
std::int64_t numberBefore(const UnicodeString& text, char16_t mark) {
  for (int32_t at = text.indexOf(mark); at >= 0; at = text.indexOf(mark, at + 1)) {
    // In 5'30" the walk from the second mark starts at offset 4 and stops at 2, giving 30.
    // Stepping by the length of the code point keeps digits outside the BMP whole.
    int32_t start = at;
    while (start > 0 && u_isdigit(text.char32At(start - 1))) start -= U16_LENGTH(text.char32At(start - 1));
    if (start < at) return parseInteger(UnicodeString(text, start, at - start)).value_or(0);
  }
  return 0;
}

UnicodeString countedUnit(std::int64_t n, const char16_t* singular, const char16_t* plural) {
  return cardinal(n).append(u' ').append(n == 1 ? singular : plural);
}

// Reads 5'30" as "five minutes thirty seconds". A part that is zero or absent is left out, so
// 0'45" is just "forty-five seconds", and with neither part the content stays as written.
std::optional<UnicodeString> renderDuration(const UnicodeString& content) {
  const std::int64_t minutes = numberBefore(content, u'\'');
  const std::int64_t seconds = numberBefore(content, u'"');
  UnicodeString out;
  if (minutes >= 1) out.append(countedUnit(minutes, u"minute", u"minutes"));
  if (seconds >= 1) {
    if (!out.isEmpty()) out.append(u' ');
    out.append(countedUnit(seconds, u"second", u"seconds"));
  }
  if (out.isEmpty()) return std::nullopt;
  return out;
}

// The pieces of `text` between `separator`s, empty ones dropped.
std::vector<UnicodeString> pieces(const UnicodeString& text, char16_t separator) {
  std::vector<UnicodeString> out;
  int32_t start = 0;
  // The test includes start == length so that text ending in a separator finishes normally. After
  // the last piece, start is length + 1 and the loop ends.
  while (start <= text.length()) {
    int32_t end = text.indexOf(separator, start);
    if (end < 0) end = text.length();
    if (end > start) out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

// Reads the first two numbers as hour and minute: "3:00" gives "three o'clock", "3:05" "three oh
// five" and "3:30" "three thirty". Further values, such as seconds, are not spoken.
std::optional<UnicodeString> renderClockTime(const UnicodeString& content) {
  std::vector<std::int64_t> values;
  for (const UnicodeString& piece : pieces(content, u':')) {
    if (auto value = parseInteger(trimSpacesAndTabs(piece))) values.push_back(*value);
  }
  if (values.size() < 2) return std::nullopt;
  const std::int64_t hour = values[0];
  const std::int64_t minute = values[1];
  UnicodeString out = cardinal(hour);
  if (minute == 0) return out.append(u" o'clock");
  if (minute >= 1 && minute <= 9) return out.append(u" oh ").append(cardinal(minute));
  return out.append(u' ').append(cardinal(minute));
}

std::optional<UnicodeString> renderTime(const UnicodeString& content) {
  // Quote marks are tested first, so content that has both a quote mark and a colon is read as a
  // duration.
  if (content.indexOf(u'\'') >= 0 || content.indexOf(u'"') >= 0) return renderDuration(content);
  if (content.indexOf(u':') >= 0) return renderClockTime(content);
  return std::nullopt;
}

struct Fraction {
  std::int64_t numerator;
  std::int64_t denominator;
};

// Needs exactly two non-empty pieces and a denominator above zero. Blanks around the slash are
// allowed, as in "3 / 4".
std::optional<Fraction> parseFraction(const UnicodeString& text) {
  const std::vector<UnicodeString> parts = pieces(text, u'/');
  if (parts.size() != 2) return std::nullopt;
  const auto numerator = parseInteger(trimSpacesAndTabs(parts[0]));
  const auto denominator = parseInteger(trimSpacesAndTabs(parts[1]));
  if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
  return Fraction{*numerator, *denominator};
}

// Tries a mixed number first: "1 1/2" and "1+1/2" both split into "1" and "1/2" and give "one and
// one half".
std::optional<UnicodeString> renderFraction(const UnicodeString& content) {
  UnicodeString spaced(content);
  spaced.findAndReplace(UnicodeString(u"+"), UnicodeString(u" "));
  const std::vector<UnicodeString> parts = pieces(spaced, u' ');
  if (parts.size() == 2) {
    const auto whole = parseInteger(parts[0]);
    const auto fraction = parseFraction(parts[1]);
    if (whole && fraction) {
      return cardinal(*whole).append(u" and ").append(
          fromUtf8(SayAsInterpreter::fractionWords(fraction->numerator, fraction->denominator)));
    }
  }
  // The original content is used here, not the split pieces: "3 / 4" splits into three at its
  // spaces but still parses as one fraction, "three quarters".
  if (const auto fraction = parseFraction(content)) {
    return fromUtf8(SayAsInterpreter::fractionWords(fraction->numerator, fraction->denominator));
  }
  return std::nullopt;
}

}  // namespace

UnicodeString sayAs(const UnicodeString& content, const UnicodeString& interpretAs,
                    const std::optional<UnicodeString>& format) {
  const UnicodeString kind = trimSpacesAndTabs(lowercased(interpretAs));
  const UnicodeString stripped = trimSpacesAndTabs(content);
  std::optional<UnicodeString> words;
  if (kind == u"characters" || kind == u"spell-out") {
    words = renderCharacters(stripped);
  } else if (kind == u"cardinal" || kind == u"number") {
    words = renderCardinal(stripped);
  } else if (kind == u"ordinal") {
    words = renderOrdinal(stripped);
  } else if (kind == u"digits") {
    words = digitWords(stripped);
  } else if (kind == u"telephone") {
    // Punctuation and spaces are dropped, and digitWords then speaks the ASCII digits: "+1 (555)"
    // gives "one five five five".
    words = digitWords(keptCharacters(stripped, isNumericCharacter));
  } else if (kind == u"date") {
    words = renderDate(stripped, format);
  } else if (kind == u"time") {
    words = renderTime(stripped);
  } else if (kind == u"fraction") {
    words = renderFraction(stripped);
  } else {
    // An unknown kind returns the content exactly as given, with its outer blanks, unlike a known
    // kind that fails.
    return content;
  }
  // An empty string still counts as a result: "digits" on content with no ASCII digit gives empty
  // text, not the content.
  return words ? *words : stripped;
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
  // An absent format must stay absent through the conversion, because renderDate picks its default
  // from that.
  std::optional<UnicodeString> formatText;
  if (format) formatText = fromUtf8(*format);
  return toUtf8(sayAs(fromUtf8(content), fromUtf8(interpretAs), formatText));
}

// Unlike cardinal, this reports a formatter that gives no text instead of falling back to digits.
std::optional<std::string> SayAsInterpreter::cardinalWords(std::int64_t n) {
  if (auto words = spellOut(n)) return toUtf8(*words);
  return std::nullopt;
}

// Takes 1 to 19 from the table and builds the rest by changing the end of the cardinal:
// "twenty-one" becomes "twenty-first", "twenty" becomes "twentieth" and "one hundred" becomes "one
// hundredth".
std::string SayAsInterpreter::ordinalWords(std::int64_t n) {
  if (n >= 1 && n <= 19) return std::string(ordinalTable[static_cast<std::size_t>(n - 1)]);
  std::string w = toUtf8(cardinal(n));
  // The remainder of a negative number is negative and would match no case below. With the
  // magnitude, -21 ends in 1 and gives "minus twenty-first".
  const std::uint64_t size = magnitude(n);
  const auto replaceEnd = [&](std::string_view ending, std::string_view with) {
    if (!w.ends_with(ending)) return false;
    w.replace(w.size() - ending.size(), ending.size(), with);
    return true;
  };
  // The last two digits are checked first because 112 ends in "twelve", not "two". Plain "th"
  // would misspell it, so it needs its own ending.
  switch (size % 100) {
    case 11:
      if (replaceEnd("eleven", "eleventh")) return w;
      break;
    case 12:
      if (replaceEnd("twelve", "twelfth")) return w;
      break;
    case 13:
      if (replaceEnd("thirteen", "thirteenth")) return w;
      break;
    default: {
      bool changed = false;
      switch (size % 10) {
        case 1: changed = replaceEnd("one", "first"); break;
        case 2: changed = replaceEnd("two", "second"); break;
        case 3: changed = replaceEnd("three", "third"); break;
        case 5: changed = replaceEnd("five", "fifth"); break;
        case 8: changed = replaceEnd("eight", "eighth"); break;
        case 9: changed = replaceEnd("nine", "ninth"); break;
        case 0: changed = replaceEnd("y", "ieth"); break;
        default: break;
      }
      if (changed) return w;
    }
  }
  // Covers endings that just take "th", such as "twenty-four" or "one hundred". It also covers
  // 115, whose "fifteen" does not end in "five".
  return w + "th";
}

// Reads four-digit years in pairs: 1984 is "nineteen eighty-four", 1905 "nineteen oh five" and
// 1900 "nineteen hundred". Other values are plain cardinals.
std::string SayAsInterpreter::yearWords(std::int64_t year) {
  if (year < 1000 || year > 9999) return toUtf8(cardinal(year));
  const std::int64_t high = year / 100;
  const std::int64_t low = year % 100;
  UnicodeString out;
  if (low == 0) {
    out = year == 2000 ? UnicodeString(u"two thousand") : cardinal(high).append(u" hundred");
  } else if (year >= 2001 && year <= 2009) {
    out = UnicodeString(u"two thousand ").append(cardinal(low));
  } else if (low >= 10) {
    out = cardinal(high).append(u' ').append(cardinal(low));
  } else {
    out = cardinal(high).append(u" oh ").append(cardinal(low));
  }
  return toUtf8(out);
}

// Halves and quarters have their own names. Other denominators use the ordinal, with an "s" unless
// the numerator is 1: 2/3 gives "two thirds".
std::string SayAsInterpreter::fractionWords(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 2) return numerator == 1 ? "one half" : toUtf8(cardinal(numerator)) + " halves";
  if (denominator == 4) return numerator == 1 ? "one quarter" : toUtf8(cardinal(numerator)) + " quarters";
  return toUtf8(cardinal(numerator)) + " " + ordinalWords(denominator) + (numerator == 1 ? "" : "s");
}

}  // namespace vocalith
