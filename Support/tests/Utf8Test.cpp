/*
 * Checks UTF-8 decoding, repair, UTF-16 counting, encoding, trimming and the white space test. One
 * shared table gives each text with the steps a decoder must take through it; the decoding test
 * walks it forward and then backward, and the repair test builds its expected output from the same
 * steps. A row added to that table therefore has to hold for both directions, for validity and for
 * repair. The remaining tests carry small tables of their own.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = support::utf8;

// One step of next() per expected sequence: scalar (U+FFFD where ill-formed) and length.
struct Step {
  char32_t scalar;
  std::size_t length;
  bool wellFormed;
};

// The lengths of the steps must add up to the size of the text, ill-formed bytes included, because
// the tests find their place by adding them.
struct Case {
  const char* name;
  std::string text;
  std::vector<Step> steps;
};

const std::vector<Case>& cases() {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x80a" would be read as one escape, not as a byte and a letter.
  static const std::vector<Case> all = {
      {"empty", "", {}},
      {"ascii", "a\x7F", {{'a', 1, true}, {0x7F, 1, true}}},
      {"two to four bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
       {{0xE9, 2, true}, {0x20AC, 3, true}, {0x1D11E, 4, true}}},
      {"last scalars", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {{0xFFFF, 3, true}, {0x10FFFF, 4, true}}},
      {"lone continuation",
       "\x80"
       "a",
       {{0xFFFD, 1, false}, {'a', 1, true}}},
      {"overlong two bytes", "\xC0\x80", {{0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"overlong three bytes", "\xE0\x80\x80", {{0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"surrogate", "\xED\xA0\x80", {{0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80",
       {{0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"no lead byte", "\xF5\xFF", {{0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      // A cut-off sequence is one maximal subpart, however many bytes it kept.
      {"truncated three bytes",
       "\xE2\x82"
       "a",
       {{0xFFFD, 2, false}, {'a', 1, true}}},
      {"truncated four bytes", "\xF0\x9D\x84", {{0xFFFD, 3, false}}},
      {"truncated at the end", "a\xC3", {{'a', 1, true}, {0xFFFD, 1, false}}},
  };
  return all;
}

// An empty step list counts as well formed, so the empty text is expected to be valid.
bool wellFormed(const Case& c) {
  for (const Step& step : c.steps) {
    if (!step.wellFormed) return false;
  }
  return true;
}

TEST(Utf8, DecodesForwardAndBackwardByMaximalSubparts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    for (const Step& step : c.steps) {
      const utf8::Sequence sequence = utf8::next(c.text, at);
      EXPECT_EQ(sequence.scalar, step.scalar) << "at " << at;
      EXPECT_EQ(sequence.length, step.length) << "at " << at;
      EXPECT_EQ(sequence.well_formed, step.wellFormed) << "at " << at;
      // For ill-formed bytes the two functions differ: next() gives the length to skip, while
      // sequence_length() gives 0. For a cut-off E2 82 that is 2 against 0.
      EXPECT_EQ(utf8::sequence_length(c.text, at), step.wellFormed ? step.length : 0) << "at " << at;
      // Moves by the expected length, not the returned one, so a wrong result does not shift the
      // positions of the steps after it.
      at += step.length;
    }
    EXPECT_EQ(at, c.text.size());
    // Backward over the same boundaries.
    std::size_t end = c.text.size();
    // For E2 82 followed by "a", end goes from 3 to 2 to 0: going backward must find the same
    // two-byte subpart, not two single bytes.
    for (auto step = c.steps.rbegin(); step != c.steps.rend(); ++step) {
      const utf8::Sequence sequence = utf8::previous(c.text, end);
      EXPECT_EQ(sequence.scalar, step->scalar) << "before " << end;
      EXPECT_EQ(sequence.length, step->length) << "before " << end;
      end -= step->length;
    }
    EXPECT_EQ(utf8::valid(c.text), wellFormed(c));
  }
}

TEST(Utf8, RepairReplacesEachMaximalSubpart) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // An ill-formed step carries U+FFFD, so one replacement is written per step: E2 82 "a" becomes
    // EF BF BD "a", while the three bytes of a surrogate become three replacements.
    for (const Step& step : c.steps) utf8::append(expected, step.scalar);
    EXPECT_EQ(utf8::repaired(c.text), expected);
    EXPECT_TRUE(utf8::valid(utf8::repaired(c.text)));
  }
}

// The first text has six bytes and three scalars, the second five bytes and two scalars; both give
// 3, so neither bytes nor scalars can be what is counted.
TEST(Utf8, CountsUtf16UnitsTwoAboveTheBasicPlane) {
  EXPECT_EQ(utf8::utf16_length(""), 0u);
  EXPECT_EQ(utf8::utf16_length("a\xC3\xA9\xE2\x82\xAC"), 3u);  // a, U+00E9, U+20AC
  EXPECT_EQ(utf8::utf16_length("\xF0\x9F\x98\x80x"), 3u);      // U+1F600 takes two
}

TEST(Utf8, AppendsOnlyScalarValues) {
  const struct {
    char32_t scalar;
    std::string encoded;
  } table[] = {
      {U'a', "a"},
      {0x7FF, "\xDF\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {static_cast<char32_t>(-1), "\xEF\xBF\xBD"},
  };
  for (const auto& row : table) {
    // Starts with a letter in place to show that append() adds to the string and does not
    // overwrite it.
    std::string out = "x";
    utf8::append(out, row.scalar);
    EXPECT_EQ(out, "x" + row.encoded) << std::hex << static_cast<std::uint32_t>(row.scalar);
  }
}

TEST(Utf8, TrimsWellFormedScalarsOnly) {
  // U+3000 takes three bytes (E3 80 80), so trimming has to step by whole scalars at both ends.
  const auto space = [](char32_t c) { return c == U' ' || c == 0x3000; };
  const struct {
    std::string text;
    std::string trimmed;
  } table[] = {
      {"", ""},
      {"   ", ""},
      {" \xE3\x80\x80"
       "a b\xE3\x80\x80 ",
       "a b"},
      // An overlong space is no space, and a cut-off ideographic space is none either.
      {"\xC0\xA0"
       "a\xC0\xA0",
       "\xC0\xA0"
       "a\xC0\xA0"},
      {" a \xE3\x80", "a \xE3\x80"},
      // Backwards, a trailing byte never joins the sequence before it.
      {"\xE3\x80\x80\x80 ", "\x80"},
  };
  for (const auto& row : table) EXPECT_EQ(utf8::trimmed(row.text, space), row.trimmed) << row.text;
}

// Several values sit right at an edge: U+200A is white space and U+200B is not, U+000D is and
// U+000E is not.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c :
       {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Format characters and separators of other kinds are not.
  for (const char32_t c : {0x08, 0x0E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
