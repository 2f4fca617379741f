// Words, trimming, UUIDs and base64.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcollector/LogCollector.hpp"
#include "murmelo/bugreport/BugReporterSetup.hpp"
#include "murmelo/foundation/Base64.hpp"
#include "murmelo/foundation/Text.hpp"
#include "murmelo/foundation/Uuid.hpp"

using namespace murmelo;
using ::testing::ElementsAre;

namespace {

TEST(TextTest, WordsAreSplitAtEveryUnicodeWhiteSpaceCharacter) {
  EXPECT_THAT(splitWords("  one  two\tthree\nfour\u2028five\u00a0six\u3000seven  "),
              ElementsAre("one", "two", "three", "four", "five", "six", "seven"));
  // Blank input gives an empty list, not one empty word.
  EXPECT_THAT(splitWords(" \n "), ElementsAre());
  EXPECT_THAT(splitWords("caf\u00e9\u200bno"), ElementsAre("caf\u00e9\u200bno"));  // zero width space is no White_Space
  // U+2029 and U+0085 take several bytes in UTF-8, so trimming has to go by code point; the space
  // inside the text stays.
  EXPECT_EQ(trimWhitespace("\u2029 \t hello world \r\n\u0085"), "hello world");
  EXPECT_EQ(trimWhitespace(" \n"), "");
  EXPECT_TRUE(isBlank("\u00a0\t"));
  // Four code points make two clusters: the accent joins its e, and the skin tone joins the thumb.
  EXPECT_EQ(graphemeCount("e\u0301\U0001F44D\U0001F3FD"), 2u);
  // Folding turns ß into ss, so the two match though one has seven letters and the other six.
  EXPECT_TRUE(equalsIgnoringCase("STRASSE", "stra\u00dfe"));
}

TEST(UuidTest, RandomIdsAreVersion4AndParseInEitherCase) {
  const Uuid id = Uuid::random();
  EXPECT_NE(id, Uuid::random());
  const std::string text = id.string();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 opens the third group (8 + 1 + 4 + 1), where the version digit stands.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(Uuid::parse(text), id);
  EXPECT_EQ(Uuid::parse(id.lowercaseString()), id);
  // In turn: empty, no hyphens, a G that is no hex digit, and the right length with the last
  // hyphen one place late.
  for (const char* bad : {"", "0F3C1A2B4D5E4F608A7B9C0D1E2F3A4B", "0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4G",
                          "0F3C1A2B-4D5E-4F60-8A7B9-C0D1E2F3A4B"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(Base64Test, RoundTripsAndRejectsBadText) {
  // Lengths 0 to 7 meet every remainder by three, so every padding; the empty input must decode to
  // empty bytes, not to nullopt.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(250 + i * 3);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base64Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // In turn: a length that is no multiple of four, a foreign character, six bits where a byte
  // needs eight, padding midway, and data after padding.
  for (const char* bad : {"Zm9", "Zm9v!g==", "Z===", "Zg==Zg==", "Zm=v"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(BugReporterSetupTest, TheAppConfiguresTheCollectorWithItsValues) {
  const auto collector = logcollector::LogCollector::make();
  configureBugReporter(*collector);
  const auto configuration = collector->configuration();
  EXPECT_EQ(configuration.endpoint, logcollector::Configuration::defaultEndpoint());
  EXPECT_EQ(configuration.appName, "Murmelo");
  EXPECT_EQ(configuration.logLookback, 3600.0);
  EXPECT_EQ(configuration.maxLogBytes, 4194304);
  EXPECT_FALSE(configuration.bundleId || configuration.apiKey || configuration.reporter || configuration.onError);
}

}  // namespace
