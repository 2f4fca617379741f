// The values a bug report is made of: where it goes and who sends it, the
// attached files, and the service's receipt. All are plain values: each
// holder has its own copy, so they cross threads freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace logcollector {

using Bytes = std::vector<std::uint8_t>;
using Metadata = std::map<std::string, std::string>;
using Clock = std::chrono::system_clock;

struct Configuration {
  // The built-in base address of the bug-report service, or the value of
  // MURMELO_BUG_REPORT_ENDPOINT (read once, on first use).
  static const std::string& defaultEndpoint();

  // Reports go to this address with "v1/bugs" appended to its path.
  std::string endpoint = defaultEndpoint();
  // Identifies the app when no API key is set; absent: the app identity's id.
  std::optional<std::string> bundleId;
  std::optional<std::string> appName;
  // Sent as "x-api-key"; when present and not empty it replaces the bundle id.
  std::optional<std::string> apiKey;
  std::optional<std::string> reporter;
  double logLookback = 3600;             // seconds back from now
  std::int64_t maxLogBytes = 4'194'304;  // budget of header and log lines together
  // Told about a failed background submission, always on the main thread.
  std::function<void(const std::exception&)> onError;
};

struct AttachmentData {
  std::string filename;     // as shown to the service; the upload sanitises it
  std::string contentType;  // normally attachmentContentType() of the name's extension
  Bytes bytes;              // the file's whole content
};

struct SubmissionResult {
  std::string id;
  // When the service recorded the report; the moment the reply was handled
  // when its time stamp could not be read.
  Clock::time_point createdAt;
};

}  // namespace logcollector
