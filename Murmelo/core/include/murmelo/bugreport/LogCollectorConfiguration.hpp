// The bug reporter's settings, set once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace murmelo {

struct LogCollectorConfiguration {
  std::string endpoint;  // the bug-report service
  std::optional<std::string> bundleId;
  std::optional<std::string> appName;
  std::optional<std::string> apiKey;
  std::optional<std::string> reporter;
  double logLookback = 0;                                 // seconds of log to attach
  std::int64_t maxLogBytes = 0;                           // the most bytes of log text to attach
  std::function<void(const std::string& error)> onError;  // main thread
};

inline constexpr const char* kBugReportAppName = "Murmelo";
inline constexpr double kBugReportLogLookbackSeconds = 3600.0;
inline constexpr std::int64_t kBugReportMaxLogBytes = 4194304;  // 4 MiB

// The app's configuration: the given service address, app name "Murmelo",
// one hour of log, at most 4 MiB of it, no bundle id, key, reporter or
// error callback.
LogCollectorConfiguration appLogCollectorConfiguration(std::string defaultEndpoint);

}  // namespace murmelo
