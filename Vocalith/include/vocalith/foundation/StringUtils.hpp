// Edit distance for comparing recognized words with vocabulary terms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vocalith {

struct StringUtils {
  // The edit distance of two UTF-8 texts counted in user-perceived characters
  // (extended grapheme clusters). Characters match when they are canonically
  // equivalent, so a precomposed letter equals the letter plus a combining mark.
  static std::int64_t levenshteinDistance(std::string_view a, std::string_view b);

  // The edit distance of two lists of comparable elements; each insertion,
  // deletion and substitution costs 1.
  template <class A, class B>
  requires(!std::is_convertible_v<const A&, std::string_view> &&
           !std::is_convertible_v<const B&, std::string_view>) static std::int64_t
      levenshteinDistance(const A& a, const B& b) {
    const auto m = static_cast<std::int64_t>(std::size(a));
    const auto n = static_cast<std::int64_t>(std::size(b));
    if (m == 0) return n;
    if (n == 0) return m;
    // Two rows of the (m + 1) x (n + 1) table are enough.
    std::vector<std::int64_t> previous(static_cast<std::size_t>(n) + 1), current(previous.size());
    std::iota(previous.begin(), previous.end(), std::int64_t{0});
    auto ai = std::begin(a);
    for (std::int64_t i = 1; i <= m; ++i, ++ai) {
      current[0] = i;
      auto bj = std::begin(b);
      for (std::int64_t j = 1; j <= n; ++j, ++bj) {
        const std::int64_t substitution = previous[j - 1] + (*ai == *bj ? 0 : 1);
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      }
      std::swap(previous, current);
    }
    return previous[static_cast<std::size_t>(n)];
  }

  // The text's extended grapheme clusters, each in canonical decomposed form.
  static std::vector<std::u16string> characters(std::string_view text);
};

}  // namespace vocalith
