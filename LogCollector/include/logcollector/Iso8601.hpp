// Internet date-times (RFC 3339) in UTC: written with or without
// milliseconds, read with or without fractions and with "Z" or an offset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logcollector/Records.hpp"

namespace logcollector::iso8601 {

std::string format(Clock::time_point time, bool fractionalSeconds);  // 2024-05-01T09:15:02.345Z
std::optional<Clock::time_point> parse(std::string_view text);

}  // namespace logcollector::iso8601
