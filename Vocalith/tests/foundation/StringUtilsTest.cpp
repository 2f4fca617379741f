#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vocalith/foundation/StringUtils.hpp"

using vocalith::StringUtils;

TEST(StringUtils, DistanceOverUserPerceivedCharacters) {
  const struct {
    const char* a;
    const char* b;
    std::int64_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "hello", 5},
      {"hello", "", 5},
      {"kitten", "sitting", 3},
      {"cat", "cut", 1},
      {"abcd", "dcba", 4},
      {"café", "cafe", 1},                          // precomposed é against plain e
      {"cafe\u0301", "cafe", 1},                    // e + combining accent is one character
      {"caf\u00e9", "cafe\u0301", 0},               // canonically equivalent
      {"\u1e69", "s\u0323\u0307", 0},               // ṩ: precomposed against two marks
      {"s\u0323\u0307", "s\u0307\u0323", 0},        // marks in either order
      {"👍🏽", "👍", 1},                         // emoji with skin tone is one character
      {"👨‍👩‍👧", "", 1},                // a family joined by zero-width joiners
      {"🇩🇪🇫🇷", "🇫🇷", 1},                            // flags pair their regional indicators
      {"\r\n", "\n", 1},                            // CR LF is one character
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", 0},  // invalid bytes read as U+FFFD each
      {"naïve café", "naive cafe", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(StringUtils, DistanceOverListsOfAnyComparableElement) {
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{1, 2}), 2);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"the", "cat"},
                                             std::vector<std::string>{"a", "cat", "sat"}),
            2);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::array<char, 3>{'a', 'b', 'c'}, std::vector<char>{'a', 'c', 'b'}), 2);
}
