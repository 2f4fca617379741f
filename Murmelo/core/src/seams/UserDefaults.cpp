/*
 * Turns the variant that value(key) returns into the type a caller asks for. The bool, integer and
 * double readers convert between those types and text, and fall back to false or 0, so their
 * result does not tell a missing key from an unreadable value. The string and data readers convert
 * nothing and give nullopt for a missing key or another type.
 */
#include "murmelo/seams/UserDefaults.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace murmelo {

namespace {

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Takes the whole text or nothing: "42" gives 42, while "42 ", "+42", "4.2", an empty text and a
// number past the 64-bit range give nullopt.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Casting a double outside the integer's range is undefined, so both ends are clamped first. The
// cast then drops the fraction: 2.9 gives 2 and -2.9 gives -2.
std::int64_t truncated(double value) {
  if (!std::isfinite(value)) return 0;
  // The literal is 2^63, one more than the largest int64, so equality must clamp as well.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

bool UserDefaults::boolValue(std::string_view key) const {
  const auto stored = value(key);
  if (!stored) return false;
  if (const bool* b = std::get_if<bool>(&*stored)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*stored)) return *i != 0;
  if (const double* d = std::get_if<double>(&*stored)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&*stored)) {
    const std::string text = lowercase(*s);
    // Only these three words count as true, in any case: "YES" is true, but the text "2" is false
    // although the integer 2 is true.
    return text == "true" || text == "yes" || text == "1";
  }
  return false;
}

std::int64_t UserDefaults::integerValue(std::string_view key) const {
  const auto stored = value(key);
  if (!stored) return 0;
  if (const bool* b = std::get_if<bool>(&*stored)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&*stored)) return *i;
  if (const double* d = std::get_if<double>(&*stored)) return truncated(*d);
  if (const auto* s = std::get_if<std::string>(&*stored)) return parseInteger(*s).value_or(0);
  return 0;
}

double UserDefaults::doubleValue(std::string_view key) const {
  const auto stored = value(key);
  if (!stored) return 0;
  if (const bool* b = std::get_if<bool>(&*stored)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&*stored)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&*stored)) return *d;
  if (const auto* s = std::get_if<std::string>(&*stored)) {
    double value = 0;
    const char* end = s->data() + s->size();
    const auto [ptr, ec] = std::from_chars(s->data(), end, value);
    // A number followed by anything else counts as unreadable, so "1.5x" gives 0 and not 1.5.
    return ec == std::errc() && ptr == end ? value : 0;
  }
  return 0;
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*stored)) return std::move(*s);
  return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored) return std::nullopt;
  if (auto* data = std::get_if<Bytes>(&*stored)) return std::move(*data);
  return std::nullopt;
}

}  // namespace murmelo
