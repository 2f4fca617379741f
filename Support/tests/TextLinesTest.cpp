/*
 * Checks how a text is split into lines, by collecting what the splitter yields into a vector and
 * comparing it with a table of texts and their expected lines.
 */
#include "support/text_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view line;
  // next() returns false once no line is left, so an empty text never enters the body, while a
  // lone "\n" enters it once with an empty view.
  for (support::text_lines each(text); each.next(line);) lines.emplace_back(line);
  return lines;
}

TEST(TextLinesTest, SplitsAtEachLineEndAndDropsACarriageReturnBeforeIt) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line without an end", "a", {"a"}},
      {"a final end makes no empty line", "a\n", {"a"}},
      {"empty lines between", "a\n\nb", {"a", "", "b"}},
      {"only an end", "\n", {""}},
      {"CRLF ends", "a\r\nb\r\n", {"a", "b"}},
      {"a carriage return inside a line stays", "a\rb\n", {"a\rb"}},
      {"a lone carriage return at the end goes", "a\r", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linesOf(c.text), c.lines);
  }
}

}  // namespace
