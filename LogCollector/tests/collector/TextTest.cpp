#include <gtest/gtest.h>

#include "logcollector/Text.hpp"

namespace {

TEST(Text, TrimsWellFormedWhiteSpaceOnly) {
  EXPECT_EQ(logcollector::trimWhitespaceAndNewlines(" \xE2\x80\xA8title\xC2\xA0\n"), "title");
  EXPECT_EQ(logcollector::trimWhitespace("\t\xE3\x80\x80title\n"), "title\n");
  // Overlong forms of a space and a line feed are no white space: the bytes stay.
  EXPECT_EQ(logcollector::trimWhitespaceAndNewlines("\xC0\xA0title\xC0\x8A"), "\xC0\xA0title\xC0\x8A");
  EXPECT_EQ(logcollector::trimWhitespace("\xC0\xA0title"), "\xC0\xA0title");
}

}  // namespace
