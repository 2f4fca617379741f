// Units of measure after a number, written as digits or as number words.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UnicodeTextIcu.hpp"
#include "tts/kokoro/Passes.hpp"

namespace vocalith {

using namespace unicode;
using icu::UnicodeString;
using UnitName = TtsTextPreprocessor::UnitName;

namespace {

// Names already plural or with an irregular plural carry it; the singular is
// what follows the number one ("1 lbs" reads one pound).
constexpr UnitName kMassUnits[] = {
    {"g", "gram", ""},    {"kg", "kilogram", ""}, {"mg", "milligram", ""}, {"lb", "pound", ""},
    {"lbs", "pound", ""}, {"oz", "ounce", ""},    {"t", "ton", ""},        {"ton", "ton", ""},
};
constexpr UnitName kVolumeUnits[] = {
    {"ml", "milliliter", ""},     {"l", "liter", ""},      {"cl", "centiliter", ""},   {"dl", "deciliter", ""},
    {"fl oz", "fluid ounce", ""}, {"cup", "cup", ""},      {"pt", "pint", ""},         {"qt", "quart", ""},
    {"gal", "gallon", ""},        {"tsp", "teaspoon", ""}, {"tbsp", "tablespoon", ""},
};
constexpr UnitName kLengthUnits[] = {
    {"mm", "millimeter", ""}, {"cm", "centimeter", ""}, {"m", "meter", ""}, {"km", "kilometer", ""},
    {"in", "inch", ""},       {"ft", "foot", "feet"},   {"yd", "yard", ""}, {"mi", "mile", ""},
};
constexpr UnitName kTemperatureUnits[] = {
    {"\u00B0C", "degree Celsius", "degrees Celsius"}, {"\u00B0F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"\u00B0K", "degree Kelvin", "degrees Kelvin"},   {"C", "degree Celsius", "degrees Celsius"},
    {"F", "degree Fahrenheit", "degrees Fahrenheit"},
};
constexpr UnitName kTimeUnits[] = {
    {"s", "second", ""}, {"sec", "second", ""}, {"min", "minute", ""}, {"hr", "hour", ""}, {"h", "hour", ""},
};

// The key that needs white space after its number, so that a plural "s"
// ("the 1990s") is not read as seconds.
constexpr char16_t kSpacedKey[] = u"s";

// A unit ready for the scan: its key and the two forms of its name.
struct Unit {
  UnicodeString key;
  UnicodeString singular;
  UnicodeString plural;
  // A single letter, or "in": also an ordinary word or a label after a number
  // ("grade 5 C", "1 in 3 people"), read as a unit only where the context says so.
  bool ambiguous = false;
};

std::vector<Unit> unitsOf(std::span<const UnitName> table) {
  std::vector<Unit> units;
  for (const UnitName& unit : table) {
    const std::string plural = unit.irregularPlural.empty() ? TtsTextPreprocessor::pluralizeUnit(unit.name)
                                                            : std::string(unit.irregularPlural);
    Unit made{fromUtf8(unit.key), fromUtf8(unit.name), fromUtf8(plural), false};
    made.ambiguous = (made.key.length() == 1 && u_isalpha(made.key.charAt(0))) || made.key == u"in";
    units.push_back(std::move(made));
  }
  // Longer keys first, so "lbs" is tried before "lb" and "°C" before "C".
  std::stable_sort(units.begin(), units.end(),
                   [](const Unit& a, const Unit& b) { return a.key.length() > b.key.length(); });
  return units;
}

using passes::isWordCharacter;

bool wordBefore(const UnicodeString& text, int32_t i) { return i > 0 && isWordCharacter(text.char32At(i - 1)); }
bool wordAt(const UnicodeString& text, int32_t i) { return i < text.length() && isWordCharacter(text.char32At(i)); }

// The key at position i, exactly or ignoring case, ending at a word boundary.
bool keyAt(const UnicodeString& text, int32_t i, const UnicodeString& key, bool ignoreCase) {
  if (text.length() - i < key.length()) return false;
  const int8_t equal =
      ignoreCase ? text.caseCompare(i, key.length(), key, U_FOLD_CASE_DEFAULT) : text.compare(i, key.length(), key);
  if (equal != 0) return false;
  const int32_t end = i + key.length();
  // "\b" after the key: a boundary between its last character and the next.
  return isWordCharacter(key.char32At(key.length() - 1)) ? !wordAt(text, end) : wordAt(text, end);
}

bool isNumberWord(const UnicodeString& word) {
  for (const std::string_view number : TtsTextPreprocessor::numberWords) {
    if (word.caseCompare(fromUtf8(number), U_FOLD_CASE_DEFAULT) == 0) return true;
  }
  return false;
}

// The whole word (a run of word characters) that ends at `end`, or that starts at `start`.
UnicodeString wordEndingAt(const UnicodeString& text, int32_t end) {
  int32_t start = end;
  while (wordBefore(text, start)) start -= U16_LENGTH(text.char32At(start - 1));
  return UnicodeString(text, start, end - start);
}
UnicodeString wordStartingAt(const UnicodeString& text, int32_t start) {
  int32_t end = start;
  while (wordAt(text, end)) end += U16_LENGTH(text.char32At(end));
  return UnicodeString(text, start, end - start);
}

bool oneOf(const UnicodeString& word, std::initializer_list<const char16_t*> words) {
  const UnicodeString lower = lowercased(word);
  for (const char16_t* w : words) {
    if (lower == UnicodeString(w)) return true;
  }
  return false;
}

// Words that show the letter before them is a unit: "5 m long", "5 g of
// sugar", "2 in x 4 in".
bool confirmsUnit(const UnicodeString& word) {
  return oneOf(word, {u"long", u"wide", u"tall", u"high", u"deep", u"thick", u"away", u"across", u"apart", u"of",
                      u"per", u"x", u"by"});
}

// Words that open a noun phrase: after "in" they make it the preposition.
bool opensNounPhrase(const UnicodeString& word) {
  return isNumberWord(word) ||
         oneOf(word, {u"a",   u"an",  u"the", u"this",  u"that",  u"these", u"those", u"my",   u"your", u"his",
                      u"her", u"its", u"our", u"their", u"every", u"each",  u"all",   u"some", u"any",  u"no"});
}

// Words before a number that make "number unit noun" one description: "a 3 in pipe".
bool makesAttributive(const UnicodeString& word) {
  return oneOf(word, {u"a", u"an", u"the", u"each", u"every", u"this", u"that", u"per"});
}

// Words that make the number after them a label, and a letter after it part
// of the label: "grade 5 C", "room 5 m", "platform 2 F".
bool namesALabel(const UnicodeString& word) {
  return oneOf(word, {u"grade",    u"class",    u"room",      u"section", u"level",   u"row",     u"seat",  u"gate",
                      u"platform", u"building", u"apartment", u"flat",    u"block",   u"unit",    u"floor", u"page",
                      u"chapter",  u"part",     u"figure",    u"table",   u"exhibit", u"version", u"type",  u"size",
                      u"vitamin",  u"group",    u"form",      u"year",    u"bus",     u"route",   u"track", u"terminal",
                      u"suite",    u"box",      u"lot",       u"model"});
}

enum class Reading { keep, unit, attributive };

// Whether an ambiguous key between `numberStart` and `keyEnd` is a unit:
// where the text ends or a sign follows, where a word like "long" or "of"
// follows, or in "a 3 in pipe", where the number describes the noun after it.
// A word or number that continues the sentence otherwise keeps the letter, and
// so does a number that follows a label word ("grade 5 C").
Reading readAmbiguous(const UnicodeString& text, int32_t numberStart, int32_t keyEnd) {
  int32_t before = numberStart;
  while (before > 0 && isSpaceOrTab(text.char32At(before - 1))) before -= U16_LENGTH(text.char32At(before - 1));
  const UnicodeString previous = before < numberStart ? wordEndingAt(text, before) : UnicodeString();
  if (namesALabel(previous)) return Reading::keep;
  int32_t i = keyEnd;
  while (i < text.length() && isSpaceOrTab(text.char32At(i))) i += U16_LENGTH(text.char32At(i));
  if (i == text.length() || isLineBreak(text.char32At(i))) return Reading::unit;
  const UChar32 next = text.char32At(i);
  if (u_isdigit(next)) return Reading::keep;
  if (!isWordCharacter(next)) return Reading::unit;
  const UnicodeString following = wordStartingAt(text, i);
  if (confirmsUnit(following)) return Reading::unit;
  if (makesAttributive(previous) && !opensNounPhrase(following)) {
    return Reading::attributive;
  }
  return Reading::keep;
}

struct Replacement {
  int32_t start;
  int32_t end;
  UnicodeString text;
};

UnicodeString applied(const UnicodeString& text, const std::vector<Replacement>& replacements) {
  if (replacements.empty()) return text;
  UnicodeString out;
  int32_t copied = 0;
  for (const Replacement& r : replacements) {
    out.append(text, copied, r.start - copied).append(r.text);
    copied = r.end;
  }
  out.append(text, copied, text.length() - copied);
  return out;
}

bool readsAsOne(const UnicodeString& number) {
  const std::string text = toUtf8(number);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Text that does not read as a number takes the singular.
  if (text.empty() || end != text.c_str() + text.size()) return true;
  return value == 1.0;
}

// "5 kg", "5kg", "2.5 kg": digits, an optional fraction, optional white space
// and the key, exactly as written. One walk over the text, each digit run
// tried once from its start.
UnicodeString expandNumerals(const UnicodeString& text, const std::vector<Unit>& units) {
  std::vector<Replacement> found;
  const int32_t length = text.length();
  for (int32_t i = 0; i < length;) {
    if (!u_isdigit(text.char32At(i)) || wordBefore(text, i)) {
      i += U16_LENGTH(text.char32At(i));
      continue;
    }
    int32_t end = i;
    while (end < length && u_isdigit(text.char32At(end))) end += U16_LENGTH(text.char32At(end));
    const int32_t digitsEnd = end;
    // `plural`: whether a fraction's unit takes the plural.
    const auto tryAt = [&](int32_t numberEnd, std::optional<bool> plural = std::nullopt) -> bool {
      int32_t keyStart = numberEnd;
      while (keyStart < length && isWhiteSpace(text.char32At(keyStart)))
        keyStart += U16_LENGTH(text.char32At(keyStart));
      for (const Unit& unit : units) {
        if (unit.key == kSpacedKey && keyStart == numberEnd) continue;
        if (!keyAt(text, keyStart, unit.key, false)) continue;
        const int32_t keyEnd = keyStart + unit.key.length();
        const UnicodeString number(text, i, numberEnd - i);
        Reading reading = Reading::unit;
        if (unit.ambiguous) reading = readAmbiguous(text, i, keyEnd);
        if (reading == Reading::keep) return false;
        const bool singular = reading == Reading::attributive || (plural ? !*plural : readsAsOne(number));
        UnicodeString replaced = number;
        replaced.append(u' ').append(singular ? unit.singular : unit.plural);
        found.push_back({i, keyEnd, std::move(replaced)});
        i = keyEnd;
        return true;
      }
      return false;
    };
    // "1/2 cup" is half of one, and "1 1/2 cups" more than one.
    if (const int32_t fractionEnd = passes::smallFractionEnd(text, i); fractionEnd > 0) {
      if (!tryAt(fractionEnd, passes::wholeNumberBefore(text, i) >= 0)) i = fractionEnd;
      continue;
    }
    // With its fraction first, then without it.
    if (end + 1 < length && text.charAt(end) == u'.' && u_isdigit(text.char32At(end + 1))) {
      int32_t fractionEnd = end + 1;
      while (fractionEnd < length && u_isdigit(text.char32At(fractionEnd))) {
        fractionEnd += U16_LENGTH(text.char32At(fractionEnd));
      }
      if (tryAt(fractionEnd)) continue;
    }
    if (tryAt(digitsEnd)) continue;
    i = digitsEnd;
  }
  return applied(text, found);
}

// "twenty km", "two point five kg": number words, apart by white space or
// joined by single hyphens, then white space and the key in any letter case.
// Each key is found once and its number words read backwards from it, so a
// long run of number words costs its length once, not once per start.
UnicodeString expandNumberWords(const UnicodeString& text, const std::vector<Unit>& units) {
  std::vector<Replacement> found;
  const int32_t length = text.length();
  int32_t taken = 0;  // the end of the last replacement
  for (int32_t p = 1; p < length; ++p) {
    if (!isWhiteSpace(text.char32At(p - 1)) || wordBefore(text, p) || U16_IS_TRAIL(text.charAt(p))) continue;
    for (const Unit& unit : units) {
      if (!keyAt(text, p, unit.key, true)) continue;
      // White space, then the last number word.
      int32_t q = p;
      while (q > taken && isWhiteSpace(text.char32At(q - 1))) q -= U16_LENGTH(text.char32At(q - 1));
      int32_t runStart = -1;
      for (int32_t wordEnd = q;;) {
        const UnicodeString word = wordEndingAt(text, wordEnd);
        const int32_t wordStart = wordEnd - word.length();
        if (word.isEmpty() || wordStart < taken || !isNumberWord(word)) break;
        runStart = wordStart;
        // The separator before it: one hyphen, or white space.
        int32_t s = wordStart;
        if (s > taken && text.charAt(s - 1) == u'-') {
          --s;
        } else {
          while (s > taken && isWhiteSpace(text.char32At(s - 1))) s -= U16_LENGTH(text.char32At(s - 1));
        }
        if (s == wordStart || s <= taken) break;
        wordEnd = s;
      }
      if (runStart < 0) break;
      const int32_t keyEnd = p + unit.key.length();
      Reading reading = Reading::unit;
      if (unit.ambiguous) reading = readAmbiguous(text, runStart, keyEnd);
      if (reading == Reading::keep) break;
      const UnicodeString number(text, runStart, q - runStart);
      const bool singular = reading == Reading::attributive || number.caseCompare(u"one", 0) == 0;
      UnicodeString replaced = number;
      replaced.append(u' ').append(singular ? unit.singular : unit.plural);
      found.push_back({runStart, keyEnd, std::move(replaced)});
      taken = keyEnd;
      p = keyEnd - 1;
      break;
    }
  }
  return applied(text, found);
}

// The scan-ready units of the built-in tables, made once on first use.
const std::vector<Unit>* builtInUnits(std::span<const UnitName> table) {
  static const std::vector<std::pair<const UnitName*, std::vector<Unit>>> tables = [] {
    std::vector<std::pair<const UnitName*, std::vector<Unit>>> out;
    for (const auto& t : {std::span<const UnitName>(kMassUnits), std::span<const UnitName>(kVolumeUnits),
                          std::span<const UnitName>(kLengthUnits), std::span<const UnitName>(kTemperatureUnits),
                          std::span<const UnitName>(kTimeUnits)}) {
      out.emplace_back(t.data(), unitsOf(t));
    }
    return out;
  }();
  for (const auto& [data, units] : tables) {
    if (data == table.data() && units.size() == table.size()) return &units;
  }
  return nullptr;
}

}  // namespace

namespace passes {

bool isWordCharacter(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) ||
         c == 0x200C || c == 0x200D;
}

UnicodeString expandUnits(const UnicodeString& input, std::span<const UnitName> table) {
  std::optional<std::vector<Unit>> own;  // a table of the caller's own
  const std::vector<Unit>* units = builtInUnits(table);
  if (!units) units = &own.emplace(unitsOf(table));
  return expandNumberWords(expandNumerals(input, *units), *units);
}

}  // namespace passes

std::string TtsTextPreprocessor::pluralizeUnit(std::string_view name) {
  const std::string text(name);
  if (text.ends_with("s") || text.ends_with("x") || text.ends_with("ch") || text.ends_with("sh")) return text + "es";
  if (text.ends_with("y") && text.size() > 1) {
    const char before = text[text.size() - 2];
    if (std::string_view("aeiou").find(before) != std::string_view::npos) return text + "s";
    return text.substr(0, text.size() - 1) + "ies";
  }
  if (text.ends_with("f")) return text.substr(0, text.size() - 1) + "ves";
  if (text.ends_with("fe")) return text.substr(0, text.size() - 2) + "ves";
  return text + "s";
}

std::span<const UnitName> TtsTextPreprocessor::massUnits() { return kMassUnits; }
std::span<const UnitName> TtsTextPreprocessor::volumeUnits() { return kVolumeUnits; }
std::span<const UnitName> TtsTextPreprocessor::lengthUnits() { return kLengthUnits; }
std::span<const UnitName> TtsTextPreprocessor::temperatureUnits() { return kTemperatureUnits; }
std::span<const UnitName> TtsTextPreprocessor::timeUnits() { return kTimeUnits; }

}  // namespace vocalith
