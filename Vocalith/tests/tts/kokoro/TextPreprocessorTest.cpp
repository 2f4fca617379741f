// The text preprocessor: each pass on its own, then the whole front end.
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/BoundedChild.hpp"

using namespace vocalith;
using P = TtsTextPreprocessor;
using Tokens = std::vector<std::string>;

namespace {

// An input and the text expected from it; most tables below are made of these.
struct Case {
  const char* input;
  const char* expected;
};

// Runs the whole front end and keeps just the text, for cases that do not look at the overrides.
std::string spoken(const char* text) { return P::preprocess(text).text; }

// Joins copies of a piece to build long inputs. The size is reserved first, so the string does not
// grow step by step.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(TextPreprocessorTest, Money) {
  // Cents of zero are not spoken, but zero dollars are. Two decimal places are cents and a single
  // one means tenths, so 10.5 has fifty; three places are read as a decimal with the currency
  // after it. A scale word such as "million" goes before the currency and makes it plural. Pence
  // has the same form for one and for many. An amount beyond 64 bits stays as written, sign
  // included.
  const Case cases[] = {
      {"$5", "five dollars"},
      {"$1", "one dollar"},
      {"\u00A31", "one pound"},
      {"\u00A32", "two pounds"},
      {"$0.99", "zero dollars and ninety-nine cents"},
      {"$0.01", "zero dollars and one cent"},
      {"$1.00", "one dollar"},
      {"\u00A32.01", "two pounds and one pence"},
      {"\u00A33.50", "three pounds and fifty pence"},
      {"\u20AC10.5", "ten euros and fifty cents"},  // one place means tenths
      {"$1.05", "one dollar and five cents"},
      {"$1.999", "one point nine nine nine dollars"},
      {"$5 million", "five million dollars"},
      {"$1 million", "one million dollars"},
      {"$1.5 million", "one point five million dollars"},
      {"\u20AC2 hundred thousand", "two hundred thousand euros"},
      {"costs $3, or $4.", "costs three dollars, or four dollars."},
      {"$99999999999999999999", "$99999999999999999999"},
      {"$five", "$five"},
  };
  for (const Case& c : cases) EXPECT_EQ(P::expandCurrency(c.input), c.expected) << c.input;
}

TEST(TextPreprocessorTest, ClockTimesDecimalsIntegers) {
  // The pass leaves digits behind for the integer pass: "3 oh 5" becomes "three oh five" later.
  // Only hours 1 to 12 are taken, so "13:45" and "0:30" stay.
  const Case clock[] = {
      {"3:05", "3 oh 5"}, {"12:00", "12 o'clock"}, {"7:45", "7 45"}, {"13:45", "13:45"}, {"0:30", "0:30"},
  };
  for (const Case& c : clock) EXPECT_EQ(P::expandClockTimes(c.input), c.expected) << c.input;

  // Digits after the point are read one by one, and trailing zeros are kept. The blank put between
  // a number and "kg" lets the unit be found later. Of "1.2.3" this pass reads only the last pair.
  // A point without digits before it is read after a letter but not at the start of the text.
  const Case decimals[] = {
      {"3.14", "three point one four"}, {"1.50", "one point five zero"},
      {"2.5kg", "two point five kg"},   {"1.5", "one point five"},
      {"1.2.3", "1.two point three"},   {"v.5", "v point five"},
      {".5 left", ".5 left"},           {"pi is 3.14159 or so", "pi is three point one four one five nine or so"},
  };
  for (const Case& c : decimals) EXPECT_EQ(P::expandDecimals(c.input), c.expected) << c.input;

  // Digits joined to letters are left alone, and so is a hyphen before a number. Twenty digits do
  // not fit in 64 bits and stay. The largest 64-bit integer does fit, but comes back as grouped
  // digits instead of words.
  const Case integers[] = {
      {"2024", "two thousand twenty-four"},
      {"3rd and mp3", "3rd and mp3"},
      {"-5", "-five"},
      {"12345678901234567890", "12345678901234567890"},
      {"9223372036854775807", "9,223,372,036,854,775,807"},  // the formatter's own text
  };
  for (const Case& c : integers) EXPECT_EQ(P::expandIntegers(c.input), c.expected) << c.input;
}

TEST(TextPreprocessorTest, AbbreviationsLongestKeyFirst) {
  // Keys match in any case and must end at a word boundary, so "Drive" and "Mr.Smith" are
  // untouched. The full stop of "etc." belongs to the abbreviation and goes with it, except where
  // it also ends the text, as in "i.e.".
  const Case cases[] = {
      {"etc", "etcetera"},
      {"ETC", "etcetera"},
      {"apples, pears, etc. and more", "apples, pears, etcetera and more"},
      {"etc., more", "etcetera, more"},
      {"Dr. Smith", "Doctor Smith"},
      {"e.g. this", "for example this"},
      {"i.e.", "that is."},  // the text ends with the full stop
      {"Mrs. Smith and Mr. Jones", "Missus Smith and Mister Jones"},
      {"vs. Smith", "versus Smith"},
      {"cats vs dogs", "cats versus dogs"},
      {"Prof. X of St. Louis", "Professor X of Saint Louis"},
      {"Mr.Smith", "Mr.Smith"},
      {"Drive", "Drive"},
  };
  for (const Case& c : cases) EXPECT_EQ(P::expandAbbreviations(c.input), c.expected) << c.input;
  const auto table = P::abbreviations();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table.front().key, "Prof.");
  // Lengths must never rise along the table. A short key placed before a longer one could match
  // its beginning and leave the rest behind.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_GE(table[i - 1].key.size(), table[i].key.size());
}

TEST(TextPreprocessorTest, Units) {
  // The singular follows 1, 1.0 and "one" in any case. "twenty-one" and "two point five" take the
  // plural even though the first ends in "one". A unit needs a number before it, and "kgs" is not
  // a known form.
  const Case mass[] = {
      {"5kg", "5 kilograms"},      {"5 kg", "5 kilograms"},
      {"1 kg", "1 kilogram"},      {"1.0 kg", "1.0 kilogram"},
      {"2.5 kg", "2.5 kilograms"}, {"one kg", "one kilogram"},
      {"One kg", "One kilogram"},  {"two point five kg", "two point five kilograms"},
      {"5 lbs", "5 pounds"},       {"1 lbs", "1 pound"},
      {"5 kgs", "5 kgs"},          {"kg alone", "kg alone"},
      {"5 apples", "5 apples"},    {"twenty-one kg", "twenty-one kilograms"},
  };
  for (const Case& c : mass) EXPECT_EQ(P::expandUnits(c.input, P::massUnits()), c.expected) << c.input;
  // Numbers already spelled out count too, in any case, and keep the case they were written in.
  EXPECT_EQ(P::expandUnits("twenty km and TWENTY KM", P::lengthUnits()), "twenty kilometers and TWENTY kilometers");
  // "in" is also a plain word: after a number it is left alone in "3 in a row" and "one in ten".
  EXPECT_EQ(P::expandUnits("3 ft, 1 ft, 3 in a row, one in ten", P::lengthUnits()),
            "3 feet, 1 foot, 3 in a row, one in ten");
  EXPECT_EQ(P::expandUnits("5 minutes", P::timeUnits()), "5 minutes");
  // The mass table must not take the "oz" out of "fl oz". Only the volume table knows the pair.
  EXPECT_EQ(P::expandUnits("5 fl oz", P::massUnits()), "5 fl oz");
  EXPECT_EQ(P::expandUnits("5 fl oz", P::volumeUnits()), "5 fluid ounces");
  // The letter alone is enough for this pass. In the whole front end "grade 5 C" keeps its letter,
  // as a later test shows.
  EXPECT_EQ(P::expandUnits("20\u00B0C, 1\u00B0F and 5 C", P::temperatureUnits()),
            "20 degrees Celsius, 1 degree Fahrenheit and 5 degrees Celsius");
  EXPECT_EQ(P::expandUnits("ninety-eight point six F", P::temperatureUnits()),
            "ninety-eight point six degrees Fahrenheit");
  // An "s" attached to a number is a plural or a decade, not seconds; it needs a blank before it
  // to be a unit.
  EXPECT_EQ(P::expandUnits("the 1990s, 5s, 5 s, 2 hr", P::timeUnits()), "the 1990s, 5s, 5 seconds, 2 hours");
  // A table of the caller's own.
  const P::UnitName knots[] = {{"kn", "knot", ""}};
  // The units come from the table passed in, so a caller can add names the built-in tables lack.
  EXPECT_EQ(P::expandUnits("12 kn", knots), "12 knots");
}

TEST(TextPreprocessorTest, PluralsOfUnitNames) {
  // A final y becomes "ies" after a consonant but not after a vowel, nor when it is the whole
  // word. Hissing endings take "es", and f or fe becomes "ves". Irregular plurals are not known
  // here: "foot" gives "foots", so the "feet" of the unit test does not come from this rule.
  const Case cases[] = {
      {"gram", "grams"},  {"inch", "inches"},  {"box", "boxes"},   {"bus", "buses"},
      {"dish", "dishes"}, {"day", "days"},     {"city", "cities"}, {"y", "ys"},
      {"leaf", "leaves"}, {"knife", "knives"}, {"foot", "foots"},  {"fluid ounce", "fluid ounces"},
  };
  for (const Case& c : cases) EXPECT_EQ(P::pluralizeUnit(c.input), c.expected) << c.input;
}

TEST(TextPreprocessorTest, AliasAndPhoneticMarkup) {
  // A target between slashes is a pronunciation, not an alias. It is left whole for
  // extractPhoneticMarkup.
  EXPECT_EQ(P::applyAliasMarkup("[NASA](nasa) and [tomato](/t\u0259\u02C8me\u026Ato\u028A/)"),
            "nasa and [tomato](/t\u0259\u02C8me\u026Ato\u028A/)");
  EXPECT_EQ(P::applyAliasMarkup("[a]( spaced alias )"), "spaced alias");
  // A blank between the bracket and the parenthesis makes this ordinary text.
  EXPECT_EQ(P::applyAliasMarkup("[word] (alias)"), "[word] (alias)");

  const auto said = P::extractPhoneticMarkup("Say [Kokoro](/k\u02C8Ok\u0259\u0279O/) now");
  EXPECT_EQ(said.text, "Say Kokoro now");
  ASSERT_EQ(said.overrides.size(), 1u);
  EXPECT_EQ(said.overrides[0].wordIndex, 1);
  EXPECT_EQ(said.overrides[0].word, "Kokoro");
  EXPECT_EQ(said.overrides[0].raw, "k\u02C8Ok\u0259\u0279O");
  EXPECT_EQ(said.overrides[0].tokens, Tokens{"k\u02C8Ok\u0259\u0279O"});
  // Seven scalars, the stress mark included, though the unspaced pronunciation is a single token.
  EXPECT_EQ(said.overrides[0].scalarTokens.size(), 7u);
}

TEST(TextPreprocessorTest, PhoneticMarkupWordIndexes) {
  // Input, resulting text and the pairs expected, for cases where the position matters more than
  // the phonemes.
  struct MarkupCase {
    const char* input;
    const char* text;
    std::vector<std::pair<int, std::string>> overrides;  // word index, word
  };
  // The nearest opening bracket counts, so "[a[b]" marks only "b". A blank is put between the
  // markup and a word just before it, unlike an SSML tag, which joins that word. Letters after the
  // markup do join it: "reading" is one word. "New York" is a single override at 0 but takes two
  // positions, so "is" gets 2. A letter with a combining accent comes out composed. Markup with a
  // blank word or a blank pronunciation stays as text.
  const MarkupCase cases[] = {
      {"[word]( /w\u025Dd/ )", "word", {{0, "word"}}},
      {"[word] (/w\u025Dd/)", "[word] (/w\u025Dd/)", {}},
      {"[a[b](/x/)", "[a b", {{1, "b"}}},
      {"[New York](/nu j\u0254\u0279k/) [is](/\u026Az/) big", "New York is big", {{0, "New York"}, {2, "is"}}},
      // A word running up to the markup stays a word of its own.
      {"re[read](/\u0279id/) now", "re read now", {{1, "read"}}},
      {"[read](/\u0279id/)ing", "reading", {{0, "read"}}},
      {"[e\u0301](/e/) and [ caf\u00E9 ](/k/)", "\u00E9 and caf\u00E9", {{0, "\u00E9"}, {2, "caf\u00E9"}}},
      {"[a](/x/) [a](/y/)", "a a", {{0, "a"}, {1, "a"}}},
      {"[ ](/x/) [b](//) [c](/ /)", "[ ](/x/) [b](//) [c](/ /)", {}},
      {"no markup", "no markup", {}},
  };
  for (const MarkupCase& c : cases) {
    const auto result = P::extractPhoneticMarkup(c.input);
    EXPECT_EQ(result.text, c.text) << c.input;
    std::vector<std::pair<int, std::string>> got;
    for (const auto& o : result.overrides) got.emplace_back(o.wordIndex, o.word);
    EXPECT_EQ(got, c.overrides) << c.input;
  }
  const auto tokens = P::overrideTokens(" h\u025B\u02C8lo\u028A w\u025Dld ");
  EXPECT_EQ(tokens.tokens, (Tokens{"h\u025B\u02C8lo\u028A", "w\u025Dld"}));
  // After trimming, the first part has six scalars and the second four. The blank between them is
  // kept and makes eleven, at position 6.
  EXPECT_EQ(tokens.scalarTokens.size(), 11u);
  EXPECT_EQ(tokens.scalarTokens[6], " ");
  // Blanks alone give no token, where SSMLProcessor::phonemeTokens gives one empty token for the
  // empty string.
  EXPECT_TRUE(P::overrideTokens(" \n ").tokens.empty());
}

TEST(TextPreprocessorTest, ParseMarkupAtAPosition) {
  const std::string text = "x [w\u00F6rd](/ v /) y";
  // Position 2 is the byte of the opening bracket. The pronunciation comes back trimmed, and end
  // is the byte offset just past the closing parenthesis.
  const auto markup = P::parseMarkup(text, 2);
  ASSERT_TRUE(markup);
  EXPECT_EQ(markup->word, "w\u00F6rd");
  EXPECT_EQ(markup->raw, "v");
  EXPECT_EQ(text.substr(markup->end), " y");
  // Parsing does not search ahead: it fails unless the markup starts exactly at the given
  // position. The next two fail for want of slashes and of the closing parenthesis.
  EXPECT_FALSE(P::parseMarkup(text, 0));
  EXPECT_FALSE(P::parseMarkup("[a](b)", 0));
  EXPECT_FALSE(P::parseMarkup("[a](/b/", 0));
}

TEST(TextPreprocessorTest, MergeKeepsTheFirstListFirstOnTies) {
  // Only the index and the raw text matter here; the raw text shows which list an entry came from.
  const auto make = [](int index, const char* raw) { return TtsPhoneticOverride{index, {}, {}, raw, "w"}; };
  // Both lists arrive sorted by index. At index 2 both have an entry, and the one of the first
  // list goes first.
  const auto merged =
      P::mergeOverrides({make(0, "s0"), make(2, "s2"), make(5, "s5")}, {make(1, "m1"), make(2, "m2"), make(7, "m7")});
  std::vector<std::string> order;
  for (const auto& o : merged) order.push_back(o.raw);
  EXPECT_EQ(order, (std::vector<std::string>{"s0", "m1", "s2", "m2", "s5", "m7"}));
  EXPECT_EQ(P::mergeOverrides({}, {make(3, "m")}).front().raw, "m");
  EXPECT_EQ(P::mergeOverrides({make(3, "s")}, {}).front().raw, "s");
}

// The passes work on each other's output, so their order shows in the results. Decimals are read
// before units, which is why "1.0 kg" ends as "one point zero kilograms" although the unit pass
// alone would say "1.0 kilogram". Where the clock pass declines "13:45", the integer pass still
// reads both sides and leaves the colon.
TEST(TextPreprocessorTest, WholeFrontEnd) {
  // Many rows come in pairs, one read and one left. "in" is inches in "a 3 in pipe" but a word in
  // "1 in 3 people". The C of "grade 5 C" is not a temperature, and the m of "Section 5 m" is not
  // a length. "St." is Saint before a name and Street after one. A hyphen between numbers is a
  // range, but between the parts of a date or a telephone number it is not spoken.
  const Case cases[] = {
      {"", ""},
      {"Hello there, friend! How are you?", "Hello there, friend! How are you?"},
      {"\u2018quoted\u2019 and \u201Cdouble\u201D", "'quoted' and \"double\""},
      {"Call me at 7:05, it's $1,250.50",
       "Call me at seven oh five, it's one thousand two hundred fifty dollars and fifty cents"},
      {"1,234,567 and 1, 2", "one million two hundred thirty-four thousand five hundred sixty-seven and one, two"},
      {"1990-2000", "one thousand nine hundred ninety to two thousand"},
      {"$5-$10", "five dollars to ten dollars"},
      {"$5-10", "five dollars to ten"},
      // A percent sign ends the first number of a range as a currency sign starts it.
      {"5%-10%", "five percent to ten percent"},
      {"5-10%", "five to ten percent"},
      {"5%-10", "five percent to ten"},
      {"2.5%-3.5%", "two point five percent to three point five percent"},
      {"5% - 10%", "five percent - ten percent"},
      {"5%\u221210%", "five percent minus ten percent"},
      {"5%\u201310%", "five percent\u2013ten percent"},
      {"5%3", "five percent three"},
      {"10-20 kg", "ten to twenty kilograms"},
      {"2024-01-05", "January fifth twenty twenty-four"},
      {"Call 1-800-555-0199 now", "Call one, eight zero zero, five five five, zero one nine nine now"},
      {"555-0199", "five five five, zero one nine nine"},
      {"1 in 3 people", "one in three people"},
      {"one in ten", "one in ten"},
      {"a 3 in pipe", "a three inch pipe"},
      {"It is 6 in.", "It is six inches."},
      {"2 in x 4 in", "two inches x four inches"},
      {"She is in grade 5 C with Sam.", "She is in grade five C with Sam."},
      {"Grade 5 C; room 12 F.", "Grade five C; room twelve F."},
      {"Section 5 m is closed.", "Section five m is closed."},
      {"The wall is 5 m. The rope is 5 m long.", "The wall is five meters. The rope is five meters long."},
      {"Add 5 g of sugar", "Add five grams of sugar"},
      {"37.5\u00B0C", "thirty-seven point five degrees Celsius"},
      {"12.5% and 50%", "twelve point five percent and fifty percent"},
      {"It is 1.5. Or 2.5, maybe", "It is one point five. Or two point five, maybe"},
      {"apples, etc. Then pears", "apples, etcetera. Then pears"},
      {"Main St. It is nice.", "Main Street. It is nice."},
      {"We met on Main St.", "We met on Main Street."},
      {"St. Louis and Main St., Springfield", "Saint Louis and Main Street, Springfield"},
      {"Ask Dr. Smith, etc.", "Ask Doctor Smith, etcetera."},
      {"3:05, 12:00 and 7:45", "three oh five, twelve o'clock and seven forty-five"},
      {"13:45", "thirteen:forty-five"},
      {"1.5", "one point five"},
      {"1.2.3", "one point two point three"},
      {"2.5kg of flour", "two point five kilograms of flour"},
      {"1.0 kg", "one point zero kilograms"},
      {"98.6 F", "ninety-eight point six degrees Fahrenheit"},
      {"20\u00B0C", "twenty degrees Celsius"},
      {"5 lbs and 3 ft", "five pounds and three feet"},
      {"One kg", "One kilogram"},
      {"the 1990s", "the 1990s"},
      {"Dr. Smith met Mrs. Smith, e.g. today", "Doctor Smith met Missus Smith, for example today"},
      {"etc and ETC", "etcetera and etcetera"},
      {"[NASA](nasa) has 2 rovers", "nasa has two rovers"},
      {"$5 million", "five million dollars"},
      {"\u20AC10.5", "ten euros and fifty cents"},
      {"\u00A33.50", "three pounds and fifty pence"},
      {"In 2024 the price rose.", "In two thousand twenty-four the price rose."},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input), c.expected) << c.input;
  // Overrides come only from explicit markup, so plain text has none.
  EXPECT_TRUE(P::preprocess("Plain words only.").phoneticOverrides.empty());
}

// Forms whose sign, grouping or slash is part of what they say.
TEST(TextPreprocessorTest, SignsTelephonesVersionsAndFractions) {
  // A hyphen is a minus at the start, after a blank or after a parenthesis, but not when it joins
  // a letter to a number. Three digits and four are ambiguous: "Call 555-1234" is a telephone
  // number, the same digits alone are a range. The word "call" by itself does not decide it, since
  // "They call it 320-1450" stays a range. An area code or country code settles it without any
  // such word, and each group is then set off by a comma.
  const Case cases[] = {
      {"-12 degrees", "minus twelve degrees"},
      {"-5\u00B0C", "minus five degrees Celsius"},
      {"It fell to \u22123.5 and -$5.", "It fell to minus three point five and minus five dollars."},
      {"5 -3 is 2 (-1/2)", "five minus three is two (minus one half)"},
      {"COVID-19 and x-5", "COVID-nineteen and x-five"},
      {"-10-20 m", "minus ten to twenty meters"},
      {"(555) 123-4567", "five five five, one two three, four five six seven"},
      {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"},
      {"+44 555-1234", "plus four four, five five five, one two three four"},
      {"555-123-4567", "five five five, one two three, four five six seven"},
      // Three digits and four are a telephone number only where the text says so.
      {"Call 555-1234", "Call five five five, one two three four"},
      {"call me at 555-1234.", "call me at five five five, one two three four."},
      {"Phone: 555-1234", "Phone: five five five, one two three four"},
      {"Tel. 555-1234, fax 555-1299", "Tel. five five five, one two three four, fax five five five, one two nine nine"},
      {"Dial 911-4357 or phone us on 555-1234",
       "Dial nine one one, four three five seven or phone us on five five five, one two three four"},
      {"Phone number 555-1234", "Phone number five five five, one two three four"},
      {"555-1234", "five hundred fifty-five to one thousand two hundred thirty-four"},
      {"$499-1299", "four hundred ninety-nine dollars to one thousand two hundred ninety-nine"},
      {"750-1250 words", "seven hundred fifty to one thousand two hundred fifty words"},
      {"Between 350-1250 calories a day.",
       "Between three hundred fifty to one thousand two hundred fifty calories a day."},
      {"365-1095 days", "three hundred sixty-five to one thousand ninety-five days"},
      {"pages 320-1450", "pages three hundred twenty to one thousand four hundred fifty"},
      {"I called 555-1234", "I called five five five, one two three four"},
      {"They call it 320-1450.", "They call it three hundred twenty to one thousand four hundred fifty."},
      {"500-1000 people", "five hundred to one thousand people"},
      {"150-2000 calories", "one hundred fifty to two thousand calories"},
      {"v2.1.3", "version two point one point three"},
      {"Update to V10.0.", "Update to version ten point zero."},
      {"1.02.3 and 2.5", "one point zero two point three and two point five"},
      {"1/2 cup", "one half cup"},
      {"1 1/2 cups and 3/4 kg", "one and a half cups and three quarters kilogram"},
      {"2/3 of them, 2 1/4 km", "two thirds of them, two and a quarter kilometers"},
      {"1/2/2024 and 24/7", "one/two/two thousand twenty-four and twenty-four/seven"},
  };
  // The last rows of the table cover slashes and versions. A fraction needs exactly two numbers
  // that make a known part, so the date-like "1/2/2024" and "24/7" keep their slashes. A unit
  // after a fraction below one is singular: "three quarters kilogram".
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input), c.expected) << c.input;
}

TEST(TextPreprocessorTest, SsmlOverridesNumberTheFinalText) {
  // "$5" becomes two words before the tag: the index follows.
  const TtsPreprocessingResult result =
      P::preprocess("I paid $5 for <phoneme ph=\"t\u0259\u02C8m\u0251to\u028A\">tomato</phoneme> today");
  EXPECT_EQ(result.text, "I paid five dollars for tomato today");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  // In the result I, paid, five, dollars and for take 0 to 4. Counted in the input, where "$5" is
  // one word, the index would have been 4 and would point at "for".
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 5);
  EXPECT_EQ(result.phoneticOverrides[0].word, "tomato");

  // The content is the explicit pronunciation's word: later passes leave it.
  const TtsPreprocessingResult digits = P::preprocess("Flight <phoneme ph=\"w\u028Cn\">1</phoneme> at 3:05");
  // The tagged 1 stays a digit while the time after it is read, so the override's word still
  // equals the word in the text.
  EXPECT_EQ(digits.text, "Flight 1 at three oh five");
  EXPECT_EQ(digits.phoneticOverrides.at(0).word, "1");
  EXPECT_EQ(digits.phoneticOverrides.at(0).wordIndex, 1);

  // Markup before the tag counts as the words it becomes.
  const TtsPreprocessingResult both =
      P::preprocess("[New York](/nu j\u0254\u0279k/) is 2 <phoneme ph=\"b\u026A\u0261\">big</phoneme>");
  EXPECT_EQ(both.text, "New York is two big");
  ASSERT_EQ(both.phoneticOverrides.size(), 2u);
  EXPECT_EQ(both.phoneticOverrides[0].word, "New York");
  EXPECT_EQ(both.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(both.phoneticOverrides[1].word, "big");
  // New, York, is and two take 0 to 3. The two-word name moves the tag along by two positions,
  // although it is one override.
  EXPECT_EQ(both.phoneticOverrides[1].wordIndex, 4);
}

TEST(TextPreprocessorTest, SsmlAndMarkupOnOneWordPutSsmlFirst) {
  // The markup stands first in the text and both parts join into the one word "xy". The order at
  // equal index comes from the kind of override, not from its place.
  const TtsPreprocessingResult result = P::preprocess("[x](/m/)<phoneme ph=\"s\">y</phoneme> z");
  EXPECT_EQ(result.text, "xy z");
  ASSERT_EQ(result.phoneticOverrides.size(), 2u);
  EXPECT_EQ(result.phoneticOverrides[0].raw, "s");
  EXPECT_EQ(result.phoneticOverrides[1].raw, "m");
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 0);
}

TEST(TextPreprocessorTest, SsmlTagsRunThroughTheLaterPasses) {
  // The alias goes through the unit and number passes like typed text: "5 kg" becomes "five
  // kilograms". The content of a phoneme tag is the exception and is kept.
  EXPECT_EQ(spoken("<say-as interpret-as=\"date\">12/25/2024</say-as> at <sub alias=\"5 kg\">five kilos</sub>"),
            "December twenty-fifth twenty twenty-four at five kilograms");
  // Noncharacters of the input cannot be taken for the processor's own marks.
  const TtsPreprocessingResult result = P::preprocess("a\uFDD0\uFDE0\uFDD1 <phoneme ph=\"p\">b</phoneme>");
  // The three characters are removed and leave no word behind, so "b" is still word 1.
  EXPECT_EQ(result.text, "a b");
  EXPECT_EQ(result.phoneticOverrides.at(0).wordIndex, 1);
}

// The tables, patterns, iterators and the spell-out formatter are shared or
// per thread; concurrent calls must see the same results as one alone.
TEST(TextPreprocessorTest, ConcurrentCallsAgree) {
  // Chosen so that together they go through money, clock times, titles, both kinds of markup,
  // ranges, units and ordinals.
  const std::vector<std::string> texts = {
      "Call me at 7:05, it's $1,250.50",
      "Dr. Smith paid \u20AC10.5 for <phoneme ph=\"p\">tomatoes</phoneme> at 3:05, i.e. 5 lbs.",
      "[New York](/nu j\u0254\u0279k/) is 2.5 km from <say-as interpret-as=\"ordinal\">21</say-as> St.",
      "In 1990-2000 it cost $5 million, 20\u00B0C and 12:00.",
  };
  std::vector<TtsPreprocessingResult> expected;
  // The expected results are worked out here, before a second thread exists.
  for (const auto& text : texts) expected.push_back(P::preprocess(text));
  std::vector<std::thread> threads;
  // Threads only count differences, and the check is made once after the join; the count is atomic
  // because all four may raise it.
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    // Everything is captured by reference, so the threads must be joined before these variables go
    // out of scope.
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Compares the whole result, overrides included. Four threads, 25 rounds and four texts
          // make 400 calls.
          if (!(P::preprocess(texts[i]) == expected[i])) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Texts that once took minutes: long runs that every start of a pattern
// walked again. They must come back, read as they should.
TEST(TextPreprocessorTest, LongRunsFinish) {
  const std::string fraction = spoken(("0." + repeat("7", 2000)).c_str());
  EXPECT_TRUE(fraction.starts_with("zero point seven seven")) << fraction.substr(0, 40);
  // No digit may remain, which shows that all 2000 decimals were read and not just the beginning.
  EXPECT_EQ(fraction.find_first_of("0123456789"), std::string::npos);

  // Repeated scale words all belong to the amount, so the currency has to move behind the last of
  // them.
  const std::string scaled = spoken(("$1" + repeat(" hundred", 2000)).c_str());
  EXPECT_TRUE(scaled.starts_with("one hundred hundred")) << scaled.substr(0, 40);
  EXPECT_TRUE(scaled.ends_with("hundred dollars")) << scaled.substr(scaled.size() - 40);

  const std::string digits = repeat("9", 100000);
  // Far too large for an integer, so the digits must come back untouched.
  EXPECT_EQ(spoken(digits.c_str()), digits);
  const std::string words = repeat("one ", 20000) + "kg";
  // Only a lone "one" is singular; a longer run of number words takes the plural.
  EXPECT_TRUE(spoken(words.c_str()).ends_with("one one kilograms"));

  // None of these tags is ever closed, so each opening invites a search through the rest of the
  // text for an end that is not there.
  const std::string unclosed = repeat("<phoneme ph='x'", 13000);
  EXPECT_EQ(spoken(unclosed.c_str()), unclosed);
  const std::string tags = repeat("<sub alias='a'>b</sub> ", 5000);
  EXPECT_EQ(spoken(tags.c_str()), repeat("a ", 5000));

  const std::string markup = repeat("[a](/", 20000) + "x/)";
  const TtsPreprocessingResult marked = P::preprocess(markup);
  ASSERT_EQ(marked.phoneticOverrides.size(), 1u);
  // The first opening takes everything up to the final slash and parenthesis as its pronunciation,
  // which leaves its own word as the whole text.
  EXPECT_EQ(marked.text, "a");
  // The same shape with a blank word, so that no opening can succeed however far it looks.
  const std::string spaces = repeat("[ ](/", 20000) + "x/)";
  EXPECT_TRUE(P::preprocess(spaces).phoneticOverrides.empty());
  // Each opening would be tried with every split of its blanks.
  const std::string blanks = repeat("[a](" + std::string(510, ' '), 400);
  // No parenthesis closes, so every blank has to come back as well.
  EXPECT_EQ(spoken(blanks.c_str()), blanks);
}

// Runs of a few hundred thousand characters fill the pattern engine's
// backtracking stack, and a pass gives up on them. The piece it gave up on
// stays as it is for the later passes, the rest of the text is read, and the
// process goes on. Each text runs in a child process, so that one that ends
// the process fails its own case alone.
TEST(TextPreprocessorTest, PiecesTooLongForAPatternStayAsTheyAre) {
  // Long enough to make a pattern give up, and too large to be read as a number.
  const std::string sevens = repeat("7", 250000);
  // A named case with the text expected and the number of overrides. The number defaults to 0,
  // since just one case makes an override.
  struct Hostile {
    const char* name;
    std::string input;
    std::string expected;
    std::size_t overrides = 0;
  };
  // Nearly every input pairs a huge piece with a small one, such as "2 kg", that must still be
  // read. The hyphenated ones hold 200,002 digits, which the range pass joins into 100,001 pairs:
  // all but the last keep the hyphen after them, hence 100,000 repeats and a final "one to one".
  const Hostile cases[] = {
      {"a digit run", "At 5 kg " + sevens + " and $5.", "At five kilograms " + sevens + " and five dollars."},
      {"a sentence of 200,000 sevens", "The code " + repeat("7", 200000) + " is 3 ft long.",
       "The code " + repeat("7", 200000) + " is three feet long."},
      // The telephone pass gives up; the range pass reads the pairs.
      {"hyphenated groups", "Dial " + repeat("123-4567-", 30000) + "89 at 7:05",
       "Dial " + repeat("one hundred twenty-three to four thousand five hundred sixty-seven-", 30000) +
           "eighty-nine at seven oh five"},
      {"hyphenated ones", repeat("1-", 200001) + "1 and 2 kg",
       repeat("one to one-", 100000) + "one to one and two kilograms"},
      {"money", "$" + sevens + " or $5", "$" + sevens + " or five dollars"},
      {"digits before a unit", sevens + " kg and 2 kg", sevens + " kilograms and two kilograms"},
      {"a sub tag", "<sub alias='" + sevens + "'>x</sub> at 7:05", sevens + " at seven oh five"},
      {"a say-as tag", "<say-as interpret-as='cardinal'>" + sevens + "</say-as> and 2 kg",
       sevens + " and two kilograms"},
      {"phonetic markup", "[" + sevens + "](/s/) and 2 kg", sevens + " and two kilograms", 1},
      // Markup in a piece left as it is is still read.
      {"alias markup", sevens + "[x](seven) and 2 kg", sevens + "seven and two kilograms"},
  };
  for (const Hostile& c : cases) {
    // True only when both the text and the number of overrides are as expected.
    const auto reads = [&c] {
      const TtsPreprocessingResult result = P::preprocess(c.input);
      return result.text == c.expected && result.phoneticOverrides.size() == c.overrides;
    };
    // The child ends with 0 for a correct reading and 1 for a wrong one. Any other status means it
    // did not get as far as an answer, for instance because it crashed; the limit is two minutes.
    const int status = testsupport::exitStatusInChild([&] { return reads() ? 0 : 1; }, std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << c.name;
    // Status 1 proves that the call returns, so it can be repeated in this process to show its
    // text. After a crash in the child a repeat here would end the whole test program.
    if (status == 1) {
      const std::string text = P::preprocess(c.input).text;
      // The texts can run to millions of characters, so only 100 bytes from each end are shown.
      // The minimum keeps the start of the tail from falling below zero when the text is shorter.
      ADD_FAILURE() << c.name << " reads \"" << text.substr(0, 100) << "\" ... \""
                    << text.substr(text.size() - std::min<std::size_t>(text.size(), 100)) << "\"";
    }
  }
}
