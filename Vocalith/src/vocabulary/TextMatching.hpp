// What the rescorer's text comparisons share: characters of lowercased text
// as comparison keys, the similarity ratio over them, and numbers written
// the way the diagnostics show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::detail {

// The keys of the lowercased text's characters.
std::vector<std::int64_t> similarityKeys(std::string_view text);
// 1 − distance / longer length; 1 for two empty texts.
float similarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// The shortest decimal text that reads back as the same number, with ".0"
// for whole numbers ("3.0", "0.52", "1e-05").
std::string shortestText(float value);
std::string shortestText(double value);
// "%.2f", "%.4f".
std::string fixedText(double value, int decimals);

std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vocalith::detail
