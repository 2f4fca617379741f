// Private text forms of the diarization area: floats in log lines and times
// in the JSON forms.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith::diarization_text {

// The shortest text that reads back as the same value, with a fractional
// digit when it is integral ("4.0", "3.9", "0.84", "inf", "nan").
inline std::string floatText(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}
inline std::string doubleText(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// A point in time as UTC with nanoseconds, always in one form:
// "2024-05-01T12:34:56.123456789Z".
std::string timeText(std::chrono::system_clock::time_point time);
// That form, with one to nine fractional digits or none; none for anything else.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

}  // namespace vocalith::diarization_text
