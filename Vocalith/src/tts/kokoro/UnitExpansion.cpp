// Units of measure after a number, written as digits or as number words.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tts/UnicodeText.hpp"
#include "tts/kokoro/Passes.hpp"

namespace vocalith {

using namespace ttstext;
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
constexpr std::string_view kSpacedKey = "s";

struct UnitPatterns {
  std::unique_ptr<icu::RegexPattern> numeral;
  std::unique_ptr<icu::RegexPattern> words;
  UnicodeString singular;
  UnicodeString plural;
};

UnicodeString numberWordAlternatives() {
  UnicodeString out;
  for (const std::string_view word : TtsTextPreprocessor::numberWords) {
    if (!out.isEmpty()) out.append(u'|');
    out.append(escapeForPattern(fromUtf8(word)));
  }
  return out;
}

UnitPatterns compileUnit(const UnitName& unit) {
  static const UnicodeString words = numberWordAlternatives();
  const UnicodeString key = escapeForPattern(fromUtf8(unit.key));
  UnicodeString numeral(u"\\b(\\d+(?:\\.\\d+)?)");
  numeral.append(unit.key == kSpacedKey ? u"\\s+" : u"\\s*").append(key).append(u"\\b");
  // Number words, separated by white space or joined by hyphens ("twenty-one").
  UnicodeString spelled(u"\\b((?:");
  spelled.append(words).append(u")(?:(?:\\s+|-)(?:").append(words).append(u"))*)\\s+");
  spelled.append(key).append(u"\\b");
  const std::string plural =
      unit.irregularPlural.empty() ? TtsTextPreprocessor::pluralizeUnit(unit.name) : std::string(unit.irregularPlural);
  return {compileBuiltPattern(numeral), compileBuiltPattern(spelled, UREGEX_CASE_INSENSITIVE), fromUtf8(unit.name),
          fromUtf8(plural)};
}

// The patterns of the built-in units, compiled once on first use; nullptr for
// a unit of another table.
const UnitPatterns* builtInPatterns(const UnitName& unit) {
  static const std::unordered_map<const UnitName*, UnitPatterns> compiled = [] {
    std::unordered_map<const UnitName*, UnitPatterns> out;
    for (const auto& table : {std::span<const UnitName>(kMassUnits), std::span<const UnitName>(kVolumeUnits),
                              std::span<const UnitName>(kLengthUnits), std::span<const UnitName>(kTemperatureUnits),
                              std::span<const UnitName>(kTimeUnits)}) {
      for (const UnitName& unit : table) out.emplace(&unit, compileUnit(unit));
    }
    return out;
  }();
  auto it = compiled.find(&unit);
  return it == compiled.end() ? nullptr : &it->second;
}

bool readsAsOne(const UnicodeString& number) {
  const std::string text = toUtf8(number);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Text that does not read as a number takes the singular.
  if (text.empty() || end != text.c_str() + text.size()) return true;
  return value == 1.0;
}

}  // namespace

namespace passes {

UnicodeString expandUnits(const UnicodeString& input, std::span<const UnitName> table) {
  UnicodeString text = input;
  for (const UnitName& unit : table) {
    std::optional<UnitPatterns> own;  // a unit of the caller's own table
    const UnitPatterns* found = builtInPatterns(unit);
    if (!found) found = &own.emplace(compileUnit(unit));
    const UnitPatterns& patterns = *found;
    const auto write = [](const UnicodeString& number, const UnicodeString& name, UnicodeString& out) {
      out = number;
      out.append(u' ').append(name);
    };
    text = rewriteMatches(*patterns.numeral, text, [&](const icu::RegexMatcher& match, UnicodeString& out) {
      const UnicodeString number = group(match, 1);
      write(number, readsAsOne(number) ? patterns.singular : patterns.plural, out);
      return true;
    });
    text = rewriteMatches(*patterns.words, text, [&](const icu::RegexMatcher& match, UnicodeString& out) {
      const UnicodeString number = group(match, 1);
      write(number, number.caseCompare(u"one", 0) == 0 ? patterns.singular : patterns.plural, out);
      return true;
    });
  }
  return text;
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
