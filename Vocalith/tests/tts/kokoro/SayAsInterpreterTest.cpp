/*
 * Checks how the content of a say-as tag is put into words for each kind: numbers, characters,
 * dates, times and fractions. Tables of cases run through one check function, which calls
 * SayAsInterpreter::interpret with the content, the kind and an optional format; the helpers that
 * word a plain number are called directly. Content that cannot be read as its kind usually comes
 * back as text instead of raising an error, so many rows expect their own input.
 */
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace vocalith;

namespace {

// One row: the kind, the content, the words expected and, for dates, a format.
struct Case {
  const char* kind;
  const char* content;
  const char* expected;
  // Last and defaulted, so that rows without a format can leave it out. No value means the
  // attribute is absent, which differs from an unknown format.
  std::optional<const char*> format = std::nullopt;
};

// Runs one row. The rows list the kind first, but interpret takes the content first.
void check(const Case& c) {
  const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
  // The message names the row, since every failure is reported from this same line.
  EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, format), c.expected)
      << c.kind << " " << c.content << (c.format ? std::string(" format ") + *c.format : "");
}

}  // namespace

TEST(SayAsInterpreterTest, NumbersAndCharacters) {
  // A single point is a decimal point, while several points between groups of three digits are
  // grouping: "1.234.567" is over a million. Twenty nines exceed a 64-bit integer and stay as
  // digits. The digits kind drops whatever is not a digit, so "abc" leaves nothing. Spelling out
  // keeps a combining accent with its letter.
  const Case cases[] = {
      {"cardinal", "1,234", "one thousand two hundred thirty-four"},
      {"cardinal", "3.5", "three point five"},  // the point is read
      {"number", "-3.25", "minus three point two five"},
      {"cardinal", "1.234.567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
      {"cardinal", "-7", "minus seven"},
      {"cardinal", "1-2", "1-2"},
      {"cardinal", "99999999999999999999", "99999999999999999999"},
      {"ordinal", "21st", "twenty-first"},
      {"ordinal", "112", "one hundred twelfth"},
      {"ordinal", "40", "fortieth"},
      {"ordinal", "0", "zeroth"},
      {"ordinal", "3", "third"},
      {"ordinal", "23", "twenty-third"},
      {"ordinal", "111", "one hundred eleventh"},
      {"ordinal", "105", "one hundred fifth"},
      {"ordinal", "abc", "abc"},
      {"digits", "4-0-7", "four zero seven"},
      {"digits", "abc", ""},
      {"telephone", "(555) 010-9999", "five five five zero one zero nine nine nine nine"},
      {"characters", "ABC", "A B C"},
      {"spell-out", "e\u0301t\u00E9", "e\u0301 t \u00E9"},
  };
  for (const Case& c : cases) check(c);
}

TEST(SayAsInterpreterTest, Dates) {
  // The parts are spoken in the order the format gives them. Month 13 does not exist, so that date
  // stays as written, and "12/25" is not read without a format. Years 2000 to 2009 say "two
  // thousand", 2010 says "twenty ten", and 1905 puts "oh" before the five.
  const Case cases[] = {
      {"date", "12/25/2024", "December twenty-fifth twenty twenty-four"},
      {"date", "25.12.1999", "twenty-fifth December nineteen ninety-nine", "dmy"},
      {"date", "2005-07-04", "two thousand five July fourth", "ymd"},
      {"date", "13/01/2020", "13/01/2020", "mdy"},
      {"date", "7/4", "July fourth", "md"},
      {"date", "4/7", "fourth July", "dm"},
      {"date", "1905", "nineteen oh five", "y"},
      {"date", "2000", "two thousand", "y"},
      {"date", "2010", "twenty ten", "y"},
      {"date", "999", "nine hundred ninety-nine", "y"},
      {"date", "1900", "nineteen hundred", "y"},
      {"date", "3", "March", "m"},
      {"date", "3", "third", "d"},
      {"date", "12/25/2024", "December twenty-fifth twenty twenty-four", "DMY "},  // not stripped: unknown, as mdy
      {"date", "12/25", "12/25"},
      {"date", "no numbers", "no numbers"},
  };
  for (const Case& c : cases) check(c);
}

TEST(SayAsInterpreterTest, TimesAndFractions) {
  // The whole content must be a clock time, so a trailing "PM" leaves it unread. Zero minutes and
  // a zero denominator are returned as written. Halves and quarters have names of their own; other
  // denominators use ordinals.
  const Case cases[] = {
      {"time", "3:05", "three oh five"},
      {"time", "14:30", "fourteen thirty"},
      {"time", "7:00", "seven o'clock"},
      {"time", "3:05 PM", "3:05 PM"},
      {"time", "2'30\"", "two minutes thirty seconds"},
      {"time", "1'", "one minute"},
      {"time", "45\"", "forty-five seconds"},
      {"time", "0'", "0'"},
      {"time", "noon", "noon"},
      {"fraction", "1/2", "one half"},
      {"fraction", "3/4", "three quarters"},
      {"fraction", "2/3", "two thirds"},
      {"fraction", "1/8", "one eighth"},
      {"fraction", "1 1/2", "one and one half"},
      {"fraction", "2+3/4", "two and three quarters"},
      {"fraction", "5/0", "5/0"},
  };
  for (const Case& c : cases) check(c);
}

// The minutes and seconds marks are found after a digit run far longer than
// any number: one long enough to fill a pattern engine's backtracking stack.
TEST(SayAsInterpreterTest, DurationsAfterALongDigitRun) {
  const std::string run(400000, '7');
  // Only the duration is spoken; the digits before it are dropped.
  EXPECT_EQ(SayAsInterpreter::interpret(run + " 2'30\"", "time"), "two minutes thirty seconds");
  // Here the runs are themselves the minutes and seconds. They are too large for a number, so the
  // content is returned unchanged.
  EXPECT_EQ(SayAsInterpreter::interpret(run + "'" + run + "\"", "time"), run + "'" + run + "\"");
}

TEST(SayAsInterpreterTest, KindsAndBlanks) {
  // Kinds are trimmed and matched in any case. Content of a known kind is trimmed even when it
  // cannot be read, but an unknown kind keeps its blanks.
  const Case cases[] = {
      {"  DATE  ", "12/25/2024", "December twenty-fifth twenty twenty-four"},
      {"Cardinal", " 42 ", "forty-two"},
      {"unknown-kind", "  as written ", "  as written "},
      {"ordinal", "  abc  ", "abc"},
  };
  for (const Case& c : cases) check(c);
}

TEST(SayAsInterpreterTest, WordHelpers) {
  EXPECT_EQ(SayAsInterpreter::cardinalWords(101), "one hundred one");
  EXPECT_EQ(SayAsInterpreter::cardinalWords(-7), "minus seven");
  // Years go by hundreds, giving "ten hundred", but five digits fall back to the plain cardinal.
  EXPECT_EQ(SayAsInterpreter::yearWords(1000), "ten hundred");
  EXPECT_EQ(SayAsInterpreter::yearWords(2009), "two thousand nine");
  EXPECT_EQ(SayAsInterpreter::yearWords(10000), "ten thousand");
  EXPECT_EQ(SayAsInterpreter::ordinalWords(12), "twelfth");
  EXPECT_EQ(SayAsInterpreter::ordinalWords(1000), "one thousandth");
  // The numerator comes first and decides the plural: 3 over 2 is "halves", 1 over 4 "quarter".
  EXPECT_EQ(SayAsInterpreter::fractionWords(3, 2), "three halves");
  EXPECT_EQ(SayAsInterpreter::fractionWords(1, 4), "one quarter");
  EXPECT_EQ(SayAsInterpreter::fractionWords(5, 12), "five twelfths");
}
