// The lines of a text read whole, one at a time, each without its "\n" or
// "\r\n". A last line without an end counts; the end of the text after a
// final "\n" is no line of its own.
//
//   std::string_view line;
//   for (support::text_lines lines(text); lines.next(line);) { ... }
#pragma once

#include <string_view>

namespace support {

class text_lines {
 public:
  explicit text_lines(std::string_view text) : rest_(text) {}

  // The next line into `line`; false once the text is used up.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const std::size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace support
