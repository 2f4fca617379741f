// Turns the content of an SSML say-as tag into the English words to speak,
// by its interpret-as kind and, for dates, its format. Stateless; its tables
// and spell-out formatter are made once, and any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct SayAsInterpreter {
  // Kinds (any letter case, surrounding blanks ignored): "characters" or
  // "spell-out", "cardinal" or "number", "ordinal", "digits", "date" (format
  // "mdy" by default, or "dmy", "ymd", "md", "dm", "y", "m", "d"), "time",
  // "telephone", "fraction". Content that a known kind cannot read comes back
  // stripped of blanks; an unknown kind returns the content as given.
  static std::string interpret(std::string_view content, std::string_view interpretAs,
                               std::optional<std::string_view> format = std::nullopt);

  // The shared spell-out formatter: the cardinal words of n by the CLDR
  // English rules, "twenty-one", "one hundred one", "minus seven"; nothing when
  // the formatter gives no text.
  static std::optional<std::string> cardinalWords(std::int64_t n);
  // "first" ... "nineteenth", then the cardinal words with their end changed:
  // "twenty-first", "one hundred twelfth", "fortieth", "zeroth".
  static std::string ordinalWords(std::int64_t n);
  // Years read in pairs: "nineteen oh five", "two thousand", "twenty ten";
  // outside 1000 ... 9999 the cardinal words.
  static std::string yearWords(std::int64_t year);
  // "one half", "three quarters", "two thirds", "one eighth".
  static std::string fractionWords(std::int64_t numerator, std::int64_t denominator);

  // Entry 0 is empty; 1 ... 12 are the months.
  static constexpr std::array<std::string_view, 13> monthNames = {
      "",     "January", "February",  "March",   "April",    "May",      "June",
      "July", "August",  "September", "October", "November", "December",
  };
  static constexpr std::array<std::string_view, 19> ordinalTable = {
      "first",     "second",    "third",       "fourth",     "fifth",      "sixth",      "seventh",
      "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",    "thirteenth", "fourteenth",
      "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth",
  };
  static constexpr std::array<std::string_view, 10> digitWords = {
      "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
  };
};

}  // namespace vocalith
