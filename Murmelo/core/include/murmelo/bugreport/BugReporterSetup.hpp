// The bug reporter's configuration as the app sets it once at start-up.
#pragma once

#include <cstdint>

#include "logcollector/Records.hpp"

namespace logcollector {
class LogCollector;
}

namespace murmelo {

inline constexpr const char* kBugReportAppName = "Murmelo";
inline constexpr double kBugReportLogLookbackSeconds = 3600.0;
inline constexpr std::int64_t kBugReportMaxLogBytes = 4194304;  // 4 MiB

// The built-in service address, app name "Murmelo", one hour of log, at most
// 4 MiB of it; no bundle id, API key, reporter or error callback.
logcollector::Configuration appLogCollectorConfiguration();

// Hands that configuration to `collector` (the shared one, in the app).
void configureBugReporter(logcollector::LogCollector& collector);

}  // namespace murmelo
