/*
 * Builds a configuration from the app's fixed name and log limits, taking the endpoint from the
 * caller and leaving other fields at their defaults.
 */
#include "murmelo/bugreport/LogCollectorConfiguration.hpp"

namespace murmelo {

LogCollectorConfiguration appLogCollectorConfiguration(std::string defaultEndpoint) {
  LogCollectorConfiguration configuration;
  configuration.endpoint = std::move(defaultEndpoint);
  configuration.appName = kBugReportAppName;
  configuration.logLookback = kBugReportLogLookbackSeconds;
  configuration.maxLogBytes = kBugReportMaxLogBytes;
  return configuration;
}

}  // namespace murmelo
