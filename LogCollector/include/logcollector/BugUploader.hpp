// Sends one bug report as a multipart/form-data POST to the configured
// endpoint with "v1/bugs" appended, and reads the service's receipt.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logcollector/Records.hpp"

namespace logcollector {

// The MIME type of a file-name extension (without its dot, any case).
std::string attachmentContentType(std::string_view extension);

// Keeps no state: any number of uploads may run at once, on any threads.
class BugUploader {
 public:
  // The reply's two required members.
  struct Resp {
    std::string id;
    std::string createdAt;  // "created_at"
  };

  // What an upload takes from outside; tests fix both.
  struct Environment {
    std::function<std::string()> makeBoundary;  // default: BugUploader::makeBoundary
    std::function<Clock::time_point()> now;     // default: the system clock
  };

  // Blocks until the reply is read. Throws LogCollectorError (missing
  // identity, server refusal, no HTTP reply), TransportError (libcurl's
  // failure) or ReplyDecodingError. `logs` and the attachments are sent from
  // where they are, without a copy.
  static SubmissionResult upload(const Configuration& configuration, const std::string& title,
                                 const std::string& description, const Bytes& logs,
                                 const std::vector<AttachmentData>& attachments, const Metadata& metadata,
                                 const Environment& environment = {});

  // One text part: boundary line, Content-Disposition with the name, blank line, value.
  static void appendTextPart(std::string_view name, std::string_view value, std::string_view boundary,
                             std::string& body);

  // "Boundary-" and a fresh upper-case UUID.
  static std::string makeBoundary();
  // The attachment's name as sent: no double quotes, backslashes as
  // underscores, carriage returns and line feeds as spaces.
  static std::string sanitizedFilename(std::string_view filename);
};

}  // namespace logcollector
