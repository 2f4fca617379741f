#pragma once

#include <string_view>

namespace logcollector {

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(std::string_view text);

}  // namespace logcollector
