/*
 * Checks that speech markup in a text becomes plain words plus a list of pronunciation overrides.
 * Texts go through SSMLProcessor::process, and the cases compare the returned text with each
 * override's word index, word, raw phonemes and token lists; the word counter, the phoneme
 * splitter and the tag parser are also called directly. Word indexes refer to the returned text,
 * not to the markup that went in. The parser reports byte ranges from the last tag to the first,
 * so replacing tags in that order leaves the ranges still to be used valid.
 */
#include "vocalith/tts/kokoro/SSMLProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vocalith;
using Tokens = std::vector<std::string>;

namespace {

// Builds an expected override from its parts. The braces fill TtsPhoneticOverride by position, so
// this order has to follow that type: index, tokens, scalar tokens, raw phonemes, word.
TtsPhoneticOverride override(int index, Tokens tokens, Tokens scalars, std::string raw, std::string word) {
  return {index, std::move(tokens), std::move(scalars), std::move(raw), std::move(word)};
}

}  // namespace

TEST(SSMLProcessorTest, TextsWithoutTagsComeBackUnchanged) {
  // A bare angle bracket, an element other than the speech tags and a phoneme tag without ph are
  // all ordinary text, and the empty text is valid input.
  for (const char* text : {"", "a > b", "x < y but no tag", "<b>bold</b>", "<phoneme>no attributes</phoneme>"}) {
    const SSMLProcessingResult result = SSMLProcessor::process(text);
    EXPECT_EQ(result.text, text);
    EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
  }
}

TEST(SSMLProcessorTest, PhonemeTagsBecomeTheirContentWithAnOverride) {
  // The blanks inside the tag stay in the text, which gives two after "Say", but the override's
  // word is trimmed to "tomato". "Say" is word 0, so the tag is word 1.
  SSMLProcessingResult result =
      SSMLProcessor::process("Say <phoneme alphabet=\"ipa\" ph=\"t\u0259\u02C8me\u026Ato\u028A\"> tomato </phoneme>.");
  EXPECT_EQ(result.text, "Say  tomato .");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& made = result.phoneticOverrides[0];
  EXPECT_EQ(made.wordIndex, 1);
  EXPECT_EQ(made.word, "tomato");
  EXPECT_EQ(made.raw, "t\u0259\u02C8me\u026Ato\u028A");
  EXPECT_EQ(made.tokens, Tokens{made.raw});
  // Scalars are counted, not bytes: the nine symbols here take thirteen bytes in UTF-8.
  EXPECT_EQ(made.scalarTokens.size(), 9u);

  // A run of blanks separates tokens without making an empty one, while the scalar list keeps
  // every blank: "a b  c" gives three tokens and six scalars.
  result = SSMLProcessor::process("<phoneme ph='a b  c'>abc</phoneme> rest");
  EXPECT_EQ(result.text, "abc rest");
  EXPECT_EQ(result.phoneticOverrides,
            (std::vector{override(0, {"a", "b", "c"}, {"a", " ", "b", " ", " ", "c"}, "a b  c", "abc")}));

  // An empty ph is still a ph: the tag is replaced and makes an override with one empty token and
  // no scalars. Without the attribute the tag would stay as written.
  result = SSMLProcessor::process("x <phoneme ph=\"\">y</phoneme>");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  EXPECT_EQ(result.phoneticOverrides[0].tokens, Tokens{""});
  EXPECT_TRUE(result.phoneticOverrides[0].scalarTokens.empty());

  // Any alphabet is accepted and changes nothing.
  result = SSMLProcessor::process("<phoneme alphabet=\"x-sampa\" ph=\"k\">c</phoneme>");
  EXPECT_EQ(result.phoneticOverrides, (std::vector{override(0, {"k"}, {"k"}, "k", "c")}));
}

TEST(SSMLProcessorTest, WordIndexesCountTheReturnedText) {
  // Tags to the left are counted as the words they become, not as markup.
  const SSMLProcessingResult result = SSMLProcessor::process(
      "<sub alias=\"World Health Organization\">WHO</sub> says <phoneme ph=\"p\">two</phoneme> and "
      "<say-as interpret-as=\"cardinal\">21</say-as> <phoneme ph=\"q\">last</phoneme>");
  EXPECT_EQ(result.text, "World Health Organization says two and twenty-one last");
  ASSERT_EQ(result.phoneticOverrides.size(), 2u);
  // World, Health, Organization and says take 0 to 3, so "two" is 4; then come and (5), twenty
  // (6), one (7) and last (8).
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 4);
  EXPECT_EQ(result.phoneticOverrides[0].word, "two");
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 8);  // "twenty-one" is two words
  EXPECT_EQ(result.phoneticOverrides[1].word, "last");

  // A tag attached to a word gets that word's index.
  const SSMLProcessingResult attached = SSMLProcessor::process("re<phoneme ph=\"r\">read</phoneme> it");
  EXPECT_EQ(attached.phoneticOverrides.at(0).wordIndex, 0);
}

TEST(SSMLProcessorTest, WordRule) {
  // A text and the number of words that have ended before its last byte position.
  struct Case {
    const char* text;
    int words;
  };
  // A word counts once something after it ends it, hence the trailing blanks. The curly apostrophe
  // splits "rock" from "n", which with "roll" makes three; the point splits "1.5" into two; an
  // emoji counts as a word of its own.
  const Case cases[] = {
      {"", 0},
      {"one", 0},  // a word up to the position is not counted
      {"one ", 1},
      {"don't stop ", 2},
      {"rock\u2019n roll ", 3},  // the right single quotation mark is not one of the apostrophes
      {"\U0001F600 ok ", 2},
      {"a, b; c ", 3},
      {"1.5 ", 2},
  };
  // The position is a byte offset, so the end of the text is its size in bytes, not in characters.
  for (const Case& c : cases)
    EXPECT_EQ(SSMLProcessor::wordIndex(c.text, std::string_view(c.text).size()), c.words) << c.text;
  // Offset 4 lies just after "one ", and the text from there on has no influence on the count.
  EXPECT_EQ(SSMLProcessor::wordIndex("one two three", 4), 1);
}

TEST(SSMLProcessorTest, TagsMissingTheirAttributeStayAsWritten) {
  // Each tag needs its own attribute: ph, alias or interpret-as. An alphabet or a format alone
  // does not make a tag, and the parser then reports nothing to replace.
  const char* text = "<phoneme alphabet=\"ipa\">a</phoneme> <sub>b</sub> <say-as format=\"mdy\">1/2/2000</say-as>";
  EXPECT_EQ(SSMLProcessor::process(text).text, text);
  EXPECT_TRUE(SSMLTagParser::parse(text).empty());
}

TEST(SSMLProcessorTest, NamesMatchInAnyCase) {
  EXPECT_EQ(SSMLProcessor::process("<SUB ALIAS=\"doctor\">Dr.</SUB> Who").text, "doctor Who");
  // The value of interpret-as is matched in any case as well, not just the tag and attribute
  // names.
  EXPECT_EQ(SSMLProcessor::process("<Say-As Interpret-As=\"Characters\">ok</Say-As>").text, "o k");
}

TEST(SSMLProcessorTest, NestedTagsReplaceOnlyTheInnerOne) {
  // The replaced text is not scanned again, so the outer tag is left in the result as literal
  // markup around the new content.
  EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as=\"characters\"><sub alias=\"b\">a</sub></say-as>").text,
            "<say-as interpret-as=\"characters\">b</say-as>");
}

TEST(SSMLProcessorTest, SayAsAndSub) {
  // The format decides which number is the day: with dmy, 4/7 is the fourth of July.
  EXPECT_EQ(SSMLProcessor::process("On <say-as interpret-as=\"date\" format=\"dmy\">4/7/1999</say-as>.").text,
            "On fourth July nineteen ninety-nine.");
  // An unknown kind still loses its tag, but its content is returned with the blanks at both ends.
  EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as=\"unknown\"> as is </say-as>").text, " as is ");
}

TEST(SSMLProcessorTest, AttributeValuesAsWritten) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"<sub alias=\"it's\">x</sub>", "it"},                       // a value ends at either quote
      {"<sub alias=\"R&amp;D\">x</sub>", "R&amp;D"},               // references are not decoded
      {"<sub alias='one\">x</sub>", "one"},                        // the quotes need not match
      {"<sub alias=\"first\" alias=\"second\">x</sub>", "first"},  // the first occurrence counts
      {"<sub  alias = 'spaced' >x</sub>", "spaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(SSMLProcessor::process(c.text).text, c.expected) << c.text;
  // Blanks around "=" by the hundred thousand.
  const std::string blanks(300000, ' ');
  // The format has to be found across 600,000 blanks. The wording proves it was: read month first,
  // the same content would be April seventh.
  EXPECT_EQ(
      SSMLProcessor::process("<say-as interpret-as='date' format" + blanks + "=" + blanks + "'dmy'>4/7/1999</say-as>")
          .text,
      "fourth July nineteen ninety-nine");
}

TEST(SSMLProcessorTest, ParserListsTagsBackToFront) {
  const std::string text =
      "<say-as interpret-as=\"digits\">12</say-as> <phoneme ph=\"p\">w</phoneme> <sub alias=\"s\">t</sub>";
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::Sub>(tags[0].type));
  ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::Phoneme>(tags[1].type));
  ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[2].type));
  // A phoneme tag without an alphabet reports "ipa", whereas a say-as tag without a format reports
  // no value at all.
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[1].type).alphabet, "ipa");
  EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[2].type).format, std::nullopt);
  // The range is half open and covers the whole element, from the opening bracket through the
  // closing tag.
  EXPECT_EQ(text.substr(tags[0].begin, tags[0].end - tags[0].begin), "<sub alias=\"s\">t</sub>");
  EXPECT_EQ(tags[2].begin, 0u);
}

TEST(SSMLProcessorTest, TagRangesAreByteOffsetsPastCharactersOfEveryLength) {
  // Two-, three- and four-byte characters (the last a UTF-16 pair) before, inside and between tags.
  const std::vector<std::string> written = {"<sub alias=\"é\">è</sub>", "<phoneme ph=\"中\">😀</phoneme>",
                                            "<say-as interpret-as=\"characters\">üb</say-as>"};
  const std::string text = "😀 café " + written[0] + " 中文 " + written[1] + written[2] + " é";
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), written.size());
  // The tags come in reverse, so tag 0 is compared with the last entry written. Offsets counted in
  // characters or UTF-16 units would cut wrong pieces: the first emoji alone is four bytes but two
  // UTF-16 units.
  for (std::size_t i = 0; i < tags.size(); ++i)
    EXPECT_EQ(text.substr(tags[i].begin, tags[i].end - tags[i].begin), written[written.size() - 1 - i]) << i;
}

TEST(SSMLProcessorTest, OverridesSortedByWordIndexWithTiesInTheOrderMade) {
  // Both tags sit at word 0 ("ab" is one word); the right one is made first.
  const SSMLProcessingResult result = SSMLProcessor::process(
      "<phoneme ph=\"1\">a</phoneme><phoneme ph=\"2\">b</phoneme> <phoneme ph=\"3\">c</phoneme>");
  EXPECT_EQ(result.text, "ab c");
  ASSERT_EQ(result.phoneticOverrides.size(), 3u);
  // Equal indexes keep the order in which the overrides were made, so the sort has to be stable:
  // "2" stays before "1".
  EXPECT_EQ(result.phoneticOverrides[0].raw, "2");
  EXPECT_EQ(result.phoneticOverrides[1].raw, "1");
  EXPECT_EQ(result.phoneticOverrides[2].raw, "3");
  EXPECT_EQ(result.phoneticOverrides[2].wordIndex, 1);
}

TEST(SSMLProcessorTest, PhonemeTokens) {
  // Tabs separate as blanks do, and blanks at either end add no token.
  EXPECT_EQ(SSMLProcessor::phonemeTokens("  a b  c\t"), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(SSMLProcessor::phonemeTokens(" abc "), Tokens{"abc"});
  // The empty string gives one empty token, not an empty list, which agrees with the result for an
  // empty ph attribute.
  EXPECT_EQ(SSMLProcessor::phonemeTokens(""), Tokens{""});
}
