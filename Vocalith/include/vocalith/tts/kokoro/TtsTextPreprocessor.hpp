// The English text front end of the Kokoro synthesizer. preprocess() turns the
// text a caller wants spoken into speakable text: plain quotes, SSML applied,
// digit separators removed, ranges, money, clock times, decimal numbers,
// units, abbreviations, alias markup and integers written out, and phonetic
// markup replaced by its word; with the per-word pronunciations that SSML
// phoneme tags and phonetic markup carried.
//
// Stateless: the tables and patterns are built once on first use, and any
// number of threads may call it at once. Nothing here fails: what a pass
// cannot read stays as it is for the later passes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/tts/kokoro/TtsPhoneticOverride.hpp"

namespace vocalith {

struct TtsTextPreprocessor {
  // ---- The whole front end ------------------------------------------------

  // The passes in order: quotes, SSML, digit separators, ranges, money, clock
  // times, decimals, units (mass, volume, length, temperature, time),
  // abbreviations, alias markup, integers, phonetic markup. Every override's
  // word index counts the words before its word in the returned text.
  static TtsPreprocessingResult preprocess(std::string_view text);

  // ---- The passes, each on its own ---------------------------------------

  // "$5" → "five dollars", "£3.50" → "three pounds and fifty pence", "€10.5"
  // → "ten euros and fifty cents", "$1.5 million" → "one point five million dollars".
  static std::string expandCurrency(std::string_view text);
  // "3:05" → "3 oh 5", "12:00" → "12 o'clock", "7:45" → "7 45" (hours 1 to 12).
  static std::string expandClockTimes(std::string_view text);
  // "3.14" → "three point one four", "2.5kg" → "two point five kg".
  static std::string expandDecimals(std::string_view text);
  // The abbreviation table, longest key first, in any letter case. A key
  // ending in "." needs white space, punctuation or the end of the text after it.
  static std::string expandAbbreviations(std::string_view text);
  // Every free-standing digit run that fits 64 bits as cardinal words.
  static std::string expandIntegers(std::string_view text);

  struct UnitName {
    std::string_view key;
    std::string_view name;             // after the number one
    std::string_view irregularPlural;  // empty: pluralizeUnit(name)
  };
  // "5kg" and "5 kg" → "5 kilograms", "twenty km" → "twenty kilometers". The
  // key "s" needs white space after the number ("the 1990s" stays).
  static std::string expandUnits(std::string_view text, std::span<const UnitName> table);
  static std::string pluralizeUnit(std::string_view name);

  static std::span<const UnitName> massUnits();
  static std::span<const UnitName> volumeUnits();
  static std::span<const UnitName> lengthUnits();
  static std::span<const UnitName> temperatureUnits();
  static std::span<const UnitName> timeUnits();

  // The number words that the unit pass reads as a number.
  static constexpr std::array<std::string_view, 34> numberWords = {
      "zero",     "one",      "two",      "three",   "four",     "five",     "six",     "seven",   "eight",
      "nine",     "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
      "eighteen", "nineteen", "twenty",   "thirty",  "forty",    "fifty",    "sixty",   "seventy", "eighty",
      "ninety",   "hundred",  "thousand", "million", "billion",  "trillion", "point",
  };

  struct CurrencyName {
    std::string_view symbol;
    std::string_view major;
    std::string_view majorPlural;
    std::string_view minor;
    std::string_view minorPlural;
  };
  static std::span<const CurrencyName> currencyNames();

  struct Abbreviation {
    std::string_view key;
    std::string_view expansion;
  };
  // In the order they are applied: longest key first.
  static std::span<const Abbreviation> abbreviations();

  // ---- Link-like markup: "[text](alias)" and "[word](/phonemes/)" ---------

  // Replaces "[text](alias)" by the alias; phonetic markup stays for later.
  static std::string applyAliasMarkup(std::string_view text);

  struct TextWithOverrides {
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;  // ascending word index
  };
  // Replaces "[word](/phonemes/)" by the word (trimmed and composed to NFC),
  // with an override numbered by the words before it in the returned text.
  static TextWithOverrides extractPhoneticMarkup(std::string_view text);

  struct PhoneticMarkup {
    std::string word;  // between "[" and "]", as written
    std::string raw;   // between the slashes, trimmed
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    std::size_t end = 0;  // UTF-8 offset just after the ")"
  };
  // The phonetic markup whose "[" is at the UTF-8 offset `position`, if any.
  static std::optional<PhoneticMarkup> parseMarkup(std::string_view text, std::size_t position);

  struct OverrideTokens {
    std::vector<std::string> tokens;        // split at white space; one piece: the whole
    std::vector<std::string> scalarTokens;  // one text per scalar, blanks included
  };
  static OverrideTokens overrideTokens(std::string_view pronunciation);

  // Both lists in ascending word index, merged; on equal indexes the first
  // list's entry comes first.
  static std::vector<TtsPhoneticOverride> mergeOverrides(std::vector<TtsPhoneticOverride> first,
                                                         std::vector<TtsPhoneticOverride> second);
};

}  // namespace vocalith
