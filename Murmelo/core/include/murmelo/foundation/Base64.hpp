// Standard base64 (RFC 4648, with padding), for data values in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// None for a character outside the alphabet, a wrong length or misplaced padding.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace murmelo
