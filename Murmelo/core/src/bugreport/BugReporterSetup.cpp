/*
 * Configures a log collector with the app's name and log limits and the library's default
 * endpoint, building a new configuration on each call.
 */
#include "murmelo/bugreport/BugReporterSetup.hpp"

#include "logcollector/LogCollector.hpp"

namespace murmelo {

logcollector::Configuration appLogCollectorConfiguration() {
  logcollector::Configuration configuration;
  configuration.endpoint = logcollector::Configuration::defaultEndpoint();
  // Bundle id, API key and reporter are cleared explicitly, whatever a new Configuration starts
  // with.
  configuration.bundleId.reset();
  configuration.appName = kBugReportAppName;
  configuration.apiKey.reset();
  configuration.reporter.reset();
  configuration.logLookback = kBugReportLogLookbackSeconds;
  configuration.maxLogBytes = kBugReportMaxLogBytes;
  configuration.onError = nullptr;
  return configuration;
}

void configureBugReporter(logcollector::LogCollector& collector) {
  collector.configure(appLogCollectorConfiguration());
}

}  // namespace murmelo
