// A failed HTTP transfer: the request never produced a complete response.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class NetworkErrorKind {
  badURL,
  unsupportedURL,
  cannotFindHost,
  cannotConnectToHost,
  timedOut,           // no connection within the time allowed
  stalled,            // connected, then no data for the time allowed
  timeLimitExceeded,  // connected, and the whole transfer took longer than allowed
  belowMinimumRate,   // the body arrived slower on average than the floor over its window
  networkConnectionLost,
  secureConnectionFailed,
  badServerResponse,
  headersTooLarge,
  tooManyRedirects,
  redirectedToPlainHttp,  // an https address sent the request on to a plain http one, which is not followed
  cannotWriteToFile,
  dataLengthExceedsMaximum,
  cancelled,
  unknown,
};

class NetworkError : public ErrorInfo<NetworkError, NetworkErrorKind> {
 public:
  // url: the request's address; detail: what the transport said, may be empty
  // (for redirectedToPlainHttp: the plain http address that was not followed,
  // without its user name, password or query).
  NetworkError(Kind kind, std::string url, std::string detail = {})
      : ErrorInfo(kind), url_(std::move(url)), detail_(std::move(detail)) {
    setDescription(describe());
  }

  const std::string& url() const { return url_; }
  const std::string& detail() const { return detail_; }

  // The fixed text of the kind; a refused redirect also names both addresses.
  std::string describe() const;
  static const char* descriptionOf(Kind kind);

 private:
  std::string url_;
  std::string detail_;
};

}  // namespace vocalith
