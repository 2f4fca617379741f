/*
 * Maps languages to their codes, English names and prompt token ids, all from one constant table.
 * Lookups by text scan the table, while lookups by enum value index it directly, so the order of
 * its rows matters. The hint sequences are assembled from the same rows on first use and then
 * handed out as views. Text that matches no row gives an empty optional, not an error.
 */
#include "vocalith/recognizers/Qwen3AsrConfig.hpp"

#include <string>
#include <vector>

#include "foundation/UnicodeText.hpp"

namespace vocalith {
namespace {

using Language = Qwen3AsrConfig::Language;

struct LanguageRow {
  Language language;
  std::string_view code;
  std::string_view name;
  std::array<std::int32_t, 2> ids;  // the language's own ids; 0 ends a list of one
};

// Row i must hold the language whose enum value is i, because row() and languageHint() index by
// that value without a check. A new language needs its row at the matching position and a larger
// languageCount.
constexpr LanguageRow kLanguages[Qwen3AsrConfig::languageCount] = {
    {Language::chinese, "zh", "Chinese", {8449, 0}},
    {Language::english, "en", "English", {6364, 0}},
    {Language::cantonese, "yue", "Cantonese", {56782, 26730}},
    {Language::arabic, "ar", "Arabic", {17900, 0}},
    {Language::german, "de", "German", {6581, 0}},
    {Language::french, "fr", "French", {8620, 0}},
    {Language::spanish, "es", "Spanish", {14610, 0}},
    {Language::portuguese, "pt", "Portuguese", {42322, 0}},
    {Language::indonesian, "id", "Indonesian", {66986, 0}},
    {Language::italian, "it", "Italian", {15333, 0}},
    {Language::korean, "ko", "Korean", {15791, 0}},
    {Language::russian, "ru", "Russian", {10479, 0}},
    {Language::thai, "th", "Thai", {40764, 0}},
    {Language::vietnamese, "vi", "Vietnamese", {48416, 0}},
    {Language::japanese, "ja", "Japanese", {11411, 0}},
    {Language::turkish, "tr", "Turkish", {38703, 0}},
    {Language::hindi, "hi", "Hindi", {43083, 0}},
    {Language::malay, "ms", "Malay", {80985, 0}},
    {Language::dutch, "nl", "Dutch", {19227, 0}},
    {Language::swedish, "sv", "Swedish", {54259, 0}},
    {Language::danish, "da", "Danish", {39093, 0}},
    {Language::finnish, "fi", "Finnish", {56391, 0}},
    {Language::polish, "pl", "Polish", {34827, 0}},
    {Language::czech, "cs", "Czech", {51728, 0}},
    {Language::filipino, "fil", "Filipino", {66847, 0}},
    {Language::persian, "fa", "Persian", {59181, 0}},
    {Language::greek, "el", "Greek", {18173, 0}},
    {Language::hungarian, "hu", "Hungarian", {57751, 0}},
    {Language::macedonian, "mk", "Macedonian", {17067, 103881}},
    {Language::romanian, "ro", "Romanian", {56949, 0}},
};

const LanguageRow& row(Language language) { return kLanguages[static_cast<std::size_t>(language)]; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Built once on first use (thread-safe static initialisation) and never changed.
const std::array<std::vector<std::int32_t>, Qwen3AsrConfig::languageCount>& hints() {
  // Each hint is five fixed ids, the one or two ids of the language, then 1467 and 13. English
  // gives 3246, 56541, 279, 7461, 311, 6364, 1467, 13; Cantonese has two ids of its own and so
  // gets nine in all.
  static const auto table = [] {
    std::array<std::vector<std::int32_t>, Qwen3AsrConfig::languageCount> t;
    for (std::size_t i = 0; i < Qwen3AsrConfig::languageCount; ++i) {
      std::vector<std::int32_t> hint = {3246, 56541, 279, 7461, 311};
      for (const std::int32_t id : kLanguages[i].ids)
        if (id != 0) hint.push_back(id);
      hint.push_back(1467);
      hint.push_back(13);
      t[i] = std::move(hint);
    }
    return t;
  }();
  return table;
}

}  // namespace

const std::array<Language, Qwen3AsrConfig::languageCount>& Qwen3AsrConfig::allLanguages() {
  static const auto all = [] {
    std::array<Language, languageCount> list{};
    for (std::size_t i = 0; i < languageCount; ++i) list[i] = kLanguages[i].language;
    return list;
  }();
  return all;
}

// The match is exact and case-sensitive: "yue" is found, "YUE" is not. Use languageFrom for text
// in any case.
std::optional<Language> Qwen3AsrConfig::languageFromRawValue(std::string_view rawValue) {
  for (const LanguageRow& r : kLanguages)
    if (r.code == rawValue) return r.language;
  return std::nullopt;
}

// Tries the codes first, then the English names, both against the lowered text. "German" becomes
// "german", matches no code, and is found in the second loop.
std::optional<Language> Qwen3AsrConfig::languageFrom(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  if (const auto byCode = languageFromRawValue(lowered)) return byCode;
  for (const LanguageRow& r : kLanguages)
    if (lowerAscii(r.name) == lowered) return r.language;
  return std::nullopt;
}

std::string_view Qwen3AsrConfig::rawValue(Language language) { return row(language).code; }

std::string_view Qwen3AsrConfig::englishName(Language language) { return row(language).name; }

// The span points into the static table, so callers need not copy or free it.
std::span<const std::int32_t> Qwen3AsrConfig::languageHint(Language language) {
  return hints()[static_cast<std::size_t>(language)];
}

}  // namespace vocalith
