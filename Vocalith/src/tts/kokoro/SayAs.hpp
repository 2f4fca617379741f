// The say-as interpreter on ICU strings, for the SSML processor.
#pragma once

#include <unicode/unistr.h>

#include <optional>

namespace vocalith {

icu::UnicodeString sayAs(const icu::UnicodeString& content, const icu::UnicodeString& interpretAs,
                         const std::optional<icu::UnicodeString>& format);

}  // namespace vocalith
