/*
 * Turns text into lowercased character keys, scores two key lists by their edit distance, and
 * writes numbers and lists as text. Keys are computed apart from the score, so one list can be
 * compared many times without folding case again.
 */
#include "vocabulary/TextMatching.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/EditDistance.hpp"
#include "foundation/UnicodeText.hpp"

namespace vocalith::detail {
namespace {

template <typename T>
std::string shortest(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // A whole 3 comes out as "3" and gets ".0"; 1e-05 has its "e" already, and inf or nan stay bare.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::vector<std::int64_t> similarityKeys(std::string_view text) {
  return unicode::characterKeys(unicode::lowercased(text));
}

float similarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  const auto distance = static_cast<float>(unicode::editDistance(a, b));
  // Lists of 4 and 5 keys at distance 1 give 1 - 1/5 = 0.8.
  return 1.0f - distance / static_cast<float>(longer);
}

std::string shortestText(float value) { return shortest(value); }
std::string shortestText(double value) { return shortest(value); }

std::string fixedText(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace vocalith::detail
