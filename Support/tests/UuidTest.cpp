/*
 * Checks reading, writing and random making of UUIDs. One fixed value serves both directions, so
 * the parsing and writing tests agree on the byte order: the text's digit pairs from left to
 * right.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace uuid = support::uuid;

constexpr uuid::Bytes kBytes = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

TEST(Uuid, ReadsBothFormsInEitherCase) {
  EXPECT_EQ(uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), kBytes);
  EXPECT_EQ(uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5F"), kBytes);
  EXPECT_EQ(uuid::parse_digits("e621e1f8c36c495a93fc0c247A3E6E5F"), kBytes);
}

TEST(Uuid, RefusesEverythingElse) {
  // The last text has the right 36 bytes but ends in a two-byte letter instead of two digits, so
  // checking the length and the hyphens is not enough.
  for (const char* text : {
           "",
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // one digit short
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // one too many
           "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",    // hyphen moved
           "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",    // not a hyphen
           "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // not a digit
           "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // another form
           "E621E1F8-C36C-495A-93FC-0C247A3E6E\xC3\xA9",
       }) {
    EXPECT_EQ(uuid::parse(text), std::nullopt) << text;
  }
  EXPECT_EQ(uuid::parse_digits("e621e1f8c36c495a93fc0c247a3e6e5"), std::nullopt);
  // A hyphen stands in for one digit here, so the length is still 32 and only the check of each
  // character can refuse it.
  EXPECT_EQ(uuid::parse_digits("e621e1f8-36c495a93fc0c247a3e6e5f"), std::nullopt);
  EXPECT_EQ(uuid::parse_digits("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), std::nullopt);
}

TEST(Uuid, WritesTheHyphenatedFormInTheCaseAskedFor) {
  EXPECT_EQ(uuid::to_string(kBytes, uuid::Letters::upper), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  std::string out = "id ";
  uuid::append(out, kBytes, uuid::Letters::lower);
  EXPECT_EQ(out, "id e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(Uuid, RandomOnesAreVersion4OfTheStandardVariant) {
  std::set<uuid::Bytes> seen;
  for (int i = 0; i < 100; ++i) {
    const uuid::Bytes bytes = uuid::random_version4();
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
    // binary 10, hence 2.
    EXPECT_EQ(bytes[6] >> 4, 4);
    EXPECT_EQ(bytes[8] >> 6, 2);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 100u);
  // From all zeros only the fixed bits show: byte 6 becomes 0x40 and byte 8 becomes 0x80.
  EXPECT_EQ(uuid::as_version4(uuid::Bytes{}), (uuid::Bytes{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
