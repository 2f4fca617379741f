// A duration as log lines write it: "5", "180", "0.25" (seconds).
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <string>

namespace murmelo::prompt_detail {

inline std::string seconds(std::chrono::nanoseconds duration) {
  std::string text = fmt::format("{:.3f}", std::chrono::duration<double>(duration).count());
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace murmelo::prompt_detail
