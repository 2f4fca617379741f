// Doubles in log lines: the shortest text that reads back as the same value,
// with at least one fractional digit ("16000.0", "0.3333333333333333").
#pragma once

#include <fmt/format.h>

#include <string>

namespace vocalith {

inline std::string decimalText(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace vocalith
