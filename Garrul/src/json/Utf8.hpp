// UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <string_view>

namespace murmelo::garrul::json {

bool validUtf8(std::string_view text) noexcept;

}  // namespace murmelo::garrul::json
