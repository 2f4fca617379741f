// Shapes and lists as the recognizer's messages print them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::detail {

// "[1, 1024, 188]"
inline std::string listText(const std::vector<std::int64_t>& values) {
  // The separator goes before every element except the first, so an empty list prints as "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// "1x640x2"
inline std::string joinedText(const std::vector<std::int64_t>& values, std::string_view separator) {
  // Same placement of the separator as in listText, but without brackets: an empty list gives an
  // empty string.
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += separator;
    text += std::to_string(values[i]);
  }
  return text;
}

}  // namespace vocalith::detail
