// The money, clock-time, decimal, abbreviation and integer passes.
#include <algorithm>
#include <memory>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/Passes.hpp"
#include "tts/kokoro/SayAs.hpp"
#include "tts/kokoro/SpellOut.hpp"
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

namespace vocalith {

using namespace ttstext;
using namespace unicode;
using icu::UnicodeString;
using Abbreviation = TtsTextPreprocessor::Abbreviation;
using CurrencyName = TtsTextPreprocessor::CurrencyName;

namespace {

constexpr CurrencyName kCurrencies[] = {
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "pence", "pence"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
};

// Sorted once: longest key first, then by key, so the result never depends
// on the order of a map.
const std::vector<Abbreviation>& sortedAbbreviations() {
  static const std::vector<Abbreviation> table = [] {
    std::vector<Abbreviation> entries = {
        {"vs", "versus"},        {"vs.", "versus"},      {"etc", "etcetera"}, {"etc.", "etcetera"},
        {"e.g.", "for example"}, {"i.e.", "that is"},    {"Mr.", "Mister"},   {"Mrs.", "Missus"},
        {"Dr.", "Doctor"},       {"Prof.", "Professor"}, {"St.", "Saint"},
    };
    std::stable_sort(entries.begin(), entries.end(), [](const Abbreviation& a, const Abbreviation& b) {
      return a.key.size() != b.key.size() ? a.key.size() > b.key.size() : a.key < b.key;
    });
    return entries;
  }();
  return table;
}

const CurrencyName* currencyFor(UChar32 symbol) {
  for (const CurrencyName& currency : kCurrencies) {
    if (fromUtf8(currency.symbol).char32At(0) == symbol) return &currency;
  }
  return nullptr;
}

UnicodeString text(std::string_view utf8) { return fromUtf8(utf8); }

// The word that ends before `end`, past the blanks, colons and full stops
// after it ("Tel.: "); `end` moves to its start. Empty when no word is there.
UnicodeString wordBefore(const UnicodeString& text, int32_t& end) {
  int32_t i = end;
  while (i > 0) {
    const UChar32 c = text.char32At(i - 1);
    if (!isWhiteSpace(c) && c != u':' && c != u'.') break;
    i -= U16_LENGTH(c);
  }
  const int32_t wordEnd = i;
  while (i > 0 && u_isalpha(text.char32At(i - 1))) i -= U16_LENGTH(text.char32At(i - 1));
  end = i;
  return UnicodeString(text, i, wordEnd - i);
}

// Whether the words before `start` say a telephone number follows: "call",
// "phone", "tel", "fax" or "dial", perhaps with "me at", "us on" or "number"
// between ("Call me at 555-1234", "Phone number: 555-1234").
bool saysTelephone(const UnicodeString& text, int32_t start) {
  static const std::vector<UnicodeString> cues = [] {
    std::vector<UnicodeString> out;
    for (const char16_t* w : {u"call", u"calls", u"called", u"calling", u"phone", u"phoned", u"telephone", u"tel",
                              u"fax", u"dial", u"dialed", u"dialled"}) {
      out.emplace_back(w);
    }
    return out;
  }();
  static const std::vector<UnicodeString> between = [] {
    std::vector<UnicodeString> out;
    for (const char16_t* w : {u"me", u"us", u"at", u"on", u"number", u"no"}) out.emplace_back(w);
    return out;
  }();
  int32_t at = start;
  for (int words = 0; words < 3; ++words) {
    const UnicodeString word = lowercased(wordBefore(text, at));
    if (std::find(cues.begin(), cues.end(), word) != cues.end()) return true;
    if (std::find(between.begin(), between.end(), word) == between.end()) return false;
  }
  return false;
}

// Hyphenated digit groups without an area or country code that are a
// telephone number rather than a range; `cued()` tells whether the words
// before say so.
template <typename Cued>
bool isTelephoneNumber(const std::vector<UnicodeString>& groups, const Cued& cued) {
  std::size_t digits = 0;
  for (const UnicodeString& g : groups) {
    digits += static_cast<std::size_t>(g.length());
    if (g.length() > 1 && g.charAt(0) == u'0') return true;
  }
  if (groups.size() >= 3) return digits >= 7;
  // "750-1250 words" and "$499-1299" are ranges: three digits and four are a
  // local number only where the text says so.
  return groups.size() == 2 && groups[0].length() == 3 && groups[1].length() == 4 && cued();
}

// Money: the whole amount, the fraction digits after a point, and scale words.
bool rewriteAmount(const icu::RegexMatcher& match, UnicodeString& out) {
  const UnicodeString all = group(match, 0);
  const CurrencyName* currency = currencyFor(all.char32At(0));
  if (!currency) return false;
  UnicodeString whole = group(match, 1);
  UnicodeString fraction = group(match, 2);
  const UnicodeString scale = group(match, 3);
  if (whole.isEmpty()) {
    whole = group(match, 4);
    fraction = group(match, 5);
  }
  const auto amount = parseInteger(whole);
  if (!amount) return false;
  const UnicodeString wholeWords = cardinal(*amount);

  if (!scale.isEmpty()) {
    // "$1.5 million": the number, its scale words and the plural name.
    out = wholeWords;
    if (!fraction.isEmpty()) out.append(u" point ").append(digitWords(fraction));
    out.append(scale).append(u' ').append(text(currency->majorPlural));
    return true;
  }
  if (fraction.length() > 2) {
    // More places than the minor unit has: read as a decimal amount.
    out = wholeWords;
    out.append(u" point ").append(digitWords(fraction)).append(u' ').append(text(currency->majorPlural));
    return true;
  }
  out = wholeWords;
  out.append(u' ').append(text(*amount == 1 ? currency->major : currency->majorPlural));
  // One place means tenths: ".5" is fifty cents.
  std::int64_t minor = parseInteger(fraction).value_or(0);
  if (fraction.length() == 1) minor *= 10;
  if (minor != 0) {
    out.append(u" and ").append(cardinal(minor)).append(u' ');
    out.append(text(minor == 1 ? currency->minor : currency->minorPlural));
  }
  return true;
}

}  // namespace

namespace passes {

UnicodeString expandCurrency(const UnicodeString& input) {
  static const auto pattern = compilePattern(
      R"([\$£€](\d+)(?:\.(\d+))?((?:\ hundred|\ thousand|\ (?:[bm]|tr)illion)*)\b|[\$£€](\d+)\.(\d\d?)\b)");
  return rewriteMatches(*pattern, input,
                        [](const icu::RegexMatcher& match, UnicodeString& out) { return rewriteAmount(match, out); });
}

UnicodeString expandClockTimes(const UnicodeString& input) {
  static const auto pattern = compilePattern(R"(\b(?:[1-9]|1[0-2]):[0-5]\d\b)");
  return rewriteMatches(*pattern, input, [](const icu::RegexMatcher& match, UnicodeString& out) {
    const UnicodeString time = group(match, 0);
    const int32_t colon = time.indexOf(u':');
    const auto hour = parseInteger(UnicodeString(time, 0, colon));
    const auto minute = parseInteger(UnicodeString(time, colon + 1));
    if (!hour || !minute) return false;
    out = UnicodeString::fromUTF8(std::to_string(*hour));
    if (*minute == 0) {
      out.append(u" o'clock");
    } else {
      out.append(*minute < 10 ? u" oh " : u" ").append(UnicodeString::fromUTF8(std::to_string(*minute)));
    }
    return true;
  });
}

UnicodeString expandDecimals(const UnicodeString& input) {
  // Any end but a further digit or a point before one ("1.2.3"): "1.5.",
  // "1.5,", "37.5°C" and "12.5%" are decimals too.
  static const auto pattern = compilePattern(R"(\b\d*\.\d+(?!\d|\.\d)(%)?)");
  return rewriteMatches(*pattern, input, [&input](const icu::RegexMatcher& match, UnicodeString& out) {
    UnicodeString number = group(match, 0);
    const bool percent = number.endsWith(u"%");
    if (percent) number.truncate(number.length() - 1);
    const int32_t point = number.indexOf(u'.');
    const UnicodeString whole(number, 0, point);
    if (!whole.isEmpty()) {
      const auto value = parseInteger(whole);
      const auto words = value ? spellOut(*value) : std::nullopt;
      out = words ? *words : whole;
    }
    out.append(u" point ").append(digitWords(UnicodeString(number, point + 1)));
    if (percent) out.append(u" percent");
    UErrorCode status = U_ZERO_ERROR;
    const int32_t after = match.end(status);
    // A unit written against the number ("2.5kg", "37.5°C") stays a word of its own.
    if (after < input.length()) {
      const UChar32 next = input.char32At(after);
      if (u_isalpha(next) || next == 0x00B0) out.append(u' ');
    }
    return true;
  });
}

// The words that begin a sentence after "St." rather than a saint's name:
// "Main St. It is nice." is a street that ends a sentence.
bool startsSentenceAfterStreet(const UnicodeString& word) {
  static const std::vector<UnicodeString> words = [] {
    std::vector<UnicodeString> out;
    for (const char16_t* w :
         {u"a",   u"an", u"and",  u"but", u"he",    u"her",  u"his",   u"i",    u"it",   u"its", u"my",  u"our",
          u"she", u"so", u"that", u"the", u"their", u"then", u"there", u"they", u"this", u"we",  u"you", u"your"}) {
      out.emplace_back(w);
    }
    return out;
  }();
  const UnicodeString lower = lowercased(word);
  return std::find(words.begin(), words.end(), lower) != words.end();
}

// What follows an abbreviation that ends in a full stop: the end of the text
// (closing quotes and brackets aside), or white space and the word after it.
struct After {
  bool end = false;
  UnicodeString word;  // the next word when it starts with a capital letter
};

After afterAbbreviation(const UnicodeString& text, int32_t position) {
  int32_t i = position;
  while (i < text.length() && (text.charAt(i) == u'"' || text.charAt(i) == u'\'' || text.charAt(i) == u')')) ++i;
  if (i == text.length()) return {true, {}};
  if (!isWhiteSpace(text.char32At(i))) return {};
  while (i < text.length() && isWhiteSpace(text.char32At(i))) i += U16_LENGTH(text.char32At(i));
  if (i == text.length()) return {true, {}};
  if (!u_isupper(text.char32At(i))) return {};
  int32_t end = i;
  while (end < text.length() && u_isalpha(text.char32At(end))) end += U16_LENGTH(text.char32At(end));
  return {false, UnicodeString(text, i, end - i)};
}

UnicodeString expandAbbreviations(const UnicodeString& input) {
  struct Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    UnicodeString key;
    UnicodeString expansion;
  };
  static const std::vector<Compiled> compiled = [] {
    std::vector<Compiled> out;
    for (const Abbreviation& entry : sortedAbbreviations()) {
      const UnicodeString key = fromUtf8(entry.key);
      UnicodeString pattern(u"\\b");
      pattern.append(escapeForPattern(key));
      // "\b" after a final "." would need a word character to follow.
      pattern.append(key.endsWith(u".") ? UnicodeString(u"(?=\\s|\\p{P}|$)") : UnicodeString(u"\\b"));
      out.push_back({compileBuiltPattern(pattern, UREGEX_CASE_INSENSITIVE), key, fromUtf8(entry.expansion)});
    }
    return out;
  }();
  UnicodeString text = input;
  for (const Compiled& entry : compiled) {
    const bool stop = entry.key.endsWith(u".");
    const bool etcetera = entry.key == u"etc.";
    const bool street = entry.key == u"St.";
    text = rewriteMatches(*entry.pattern, text, [&](const icu::RegexMatcher& match, UnicodeString& out) {
      out = entry.expansion;
      if (!stop) return true;
      // The full stop also ends a sentence when the text ends there or a new
      // sentence follows; it is kept, so the sentence still ends.
      UErrorCode status = U_ZERO_ERROR;
      const After after = afterAbbreviation(text, match.end(status));
      if (street && (after.word.isEmpty() || startsSentenceAfterStreet(after.word))) {
        // Not before a name: the street of an address.
        out = UnicodeString(u"Street");
        if (after.end || !after.word.isEmpty()) out.append(u'.');
      } else if (after.end || (etcetera && !after.word.isEmpty())) {
        out.append(u'.');
      }
      return true;
    });
  }
  return text;
}

UnicodeString expandIntegers(const UnicodeString& input) {
  static const auto pattern = compilePattern(R"(\b\d+\b(%)?)");
  return rewriteMatches(*pattern, input, [&input](const icu::RegexMatcher& match, UnicodeString& out) {
    const UnicodeString percent = group(match, 1);
    UnicodeString digits = group(match, 0);
    digits.truncate(digits.length() - percent.length());
    const auto value = parseInteger(digits);
    const auto words = value ? spellOut(*value) : std::nullopt;
    if (!words) return false;
    out = *words;
    if (percent.isEmpty()) return true;
    out.append(u" percent");
    // A word or number written against the sign stays one of its own: "5%−3%"
    // has become "5%minus 3%" by now.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t after = match.end(status);
    if (after < input.length() && isWordCharacter(input.char32At(after))) out.append(u' ');
    return true;
  });
}

// Hyphenated digit groups that are no range: an ISO date ("2024-01-05") is
// read as a date, and a telephone number ("1-800-555-0199", "555-0199",
// "(555) 123-4567", "Call 555-1234") digit by digit, a pause between groups. A
// run of three or more groups with at least seven digits is a telephone
// number, and so is any run with a group that starts with a zero, which no
// quantity does, or one after an area code in parentheses or a "+" country
// code. Two groups of three digits and four are a local number only after a
// word such as "call" or "phone"; elsewhere they are a range, as any two
// groups are ("750-1250 words"). After a currency sign the groups are an
// amount ("$499-1299").
UnicodeString expandDigitGroups(const UnicodeString& input) {
  static const auto pattern =
      compilePattern(R"((?<![\w\-.\$£€])(?:\+(\d{1,3})[ \-]?)?(?:\((\d{3})\)[ \-]?)?(\d+(?:-\d+)+)(?![\w\-]|\.\d))");
  return rewriteMatches(*pattern, input, [&input](const icu::RegexMatcher& match, UnicodeString& out) {
    const UnicodeString country = group(match, 1);
    const UnicodeString area = group(match, 2);
    const UnicodeString all = group(match, 3);
    std::vector<UnicodeString> groups;
    for (int32_t start = 0; start <= all.length();) {
      int32_t end = all.indexOf(u'-', start);
      if (end < 0) end = all.length();
      groups.emplace_back(all, start, end - start);
      start = end + 1;
    }
    const bool coded = !country.isEmpty() || !area.isEmpty();
    if (!coded && groups.size() == 3 && groups[0].length() == 4 && groups[1].length() == 2 && groups[2].length() == 2) {
      const auto month = parseInteger(groups[1]);
      const auto day = parseInteger(groups[2]);
      if (month && day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31) {
        UnicodeString mdy(groups[1]);
        mdy.append(u' ').append(groups[2]).append(u' ').append(groups[0]);
        out = sayAs(mdy, u"date", UnicodeString(u"mdy"));
        return !out.isEmpty();
      }
    }
    const auto cued = [&] {
      UErrorCode status = U_ZERO_ERROR;
      return saysTelephone(input, match.start(status));
    };
    if (!coded && !isTelephoneNumber(groups, cued)) return false;
    if (!country.isEmpty()) out.append(u"plus ").append(digitWords(country));
    if (!area.isEmpty()) groups.insert(groups.begin(), area);
    for (const UnicodeString& g : groups) {
      if (!out.isEmpty()) out.append(u", ");
      out.append(digitWords(g));
    }
    return true;
  });
}

}  // namespace passes

std::span<const CurrencyName> TtsTextPreprocessor::currencyNames() { return kCurrencies; }

std::span<const Abbreviation> TtsTextPreprocessor::abbreviations() { return sortedAbbreviations(); }

}  // namespace vocalith
