// The money, clock-time, decimal, abbreviation and integer passes.
#include <algorithm>
#include <memory>

#include "tts/UnicodeText.hpp"
#include "tts/kokoro/Passes.hpp"
#include "tts/kokoro/SpellOut.hpp"
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

namespace vocalith {

using namespace ttstext;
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
  static const auto pattern = compilePattern(R"(\b\d*\.\d+(?=\s|[a-zA-Z]|$))");
  return rewriteMatches(*pattern, input, [&input](const icu::RegexMatcher& match, UnicodeString& out) {
    const UnicodeString number = group(match, 0);
    const int32_t point = number.indexOf(u'.');
    const UnicodeString whole(number, 0, point);
    if (!whole.isEmpty()) {
      const auto value = parseInteger(whole);
      const auto words = value ? spellOut(*value) : std::nullopt;
      out = words ? *words : whole;
    }
    out.append(u" point ").append(digitWords(UnicodeString(number, point + 1)));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t after = match.end(status);
    if (after < input.length() && u_isalpha(input.char32At(after))) out.append(u' ');
    return true;
  });
}

UnicodeString expandAbbreviations(const UnicodeString& input) {
  struct Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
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
      out.push_back({compileBuiltPattern(pattern, UREGEX_CASE_INSENSITIVE), fromUtf8(entry.expansion)});
    }
    return out;
  }();
  UnicodeString text = input;
  for (const Compiled& entry : compiled) {
    text = rewriteMatches(*entry.pattern, text, [&](const icu::RegexMatcher&, UnicodeString& out) {
      out = entry.expansion;
      return true;
    });
  }
  return text;
}

UnicodeString expandIntegers(const UnicodeString& input) {
  static const auto pattern = compilePattern(R"(\b\d+\b)");
  return rewriteMatches(*pattern, input, [](const icu::RegexMatcher& match, UnicodeString& out) {
    const auto value = parseInteger(group(match, 0));
    const auto words = value ? spellOut(*value) : std::nullopt;
    if (!words) return false;
    out = *words;
    return true;
  });
}

}  // namespace passes

std::span<const CurrencyName> TtsTextPreprocessor::currencyNames() { return kCurrencies; }

std::span<const Abbreviation> TtsTextPreprocessor::abbreviations() { return sortedAbbreviations(); }

}  // namespace vocalith
