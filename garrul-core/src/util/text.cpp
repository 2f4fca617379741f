/*
 * Trims Unicode white space, writes doubles without an exponent and cuts text between UTF-8
 * characters.
 */
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/utf8.hpp"

namespace garrul::core {

std::string_view trim_unicode(std::string_view s) noexcept {
  return support::utf8::trimmed(s, [](char32_t c) { return support::utf8::is_white_space(c); });
}

}  // namespace garrul::core

namespace garrul::core::util {

std::string plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // The shortest form takes at most 24 characters, so it fits the buffer and `res.ec` needs no
  // check.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // Value = 0.d1d2d3... * 10^(exp+1)
  const int point = exp + 1;  // digits before the decimal point
  // 1.5e-07 gives digits "15" and point -6: "0.", six zeros, then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 3e+02 gives "3" and point 3, so two zeros are added: "300".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 1.25e+01 gives "125" and point 2: "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < max_chars; ++chars) {
    const std::size_t n = support::utf8::sequence_length(s, i);
    // A byte that starts no valid sequence counts as one character, so the loop moves on.
    i += n == 0 ? 1 : n;
  }
  return s.substr(0, i);
}

}  // namespace garrul::core::util
