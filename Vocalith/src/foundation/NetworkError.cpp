/*
 * Turns the kind of a failed transfer into a sentence for people. describe() starts from the fixed
 * text for the kind and replaces it only when a refused redirect can be explained in more detail.
 */
#include "vocalith/foundation/NetworkError.hpp"

#include "support/web_transfer.hpp"

namespace vocalith {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* NetworkError::descriptionOf(Kind kind) {
  switch (kind) {
    case Kind::badURL: return "The address is not a valid URL.";
    case Kind::unsupportedURL: return "The address uses a scheme other than http or https.";
    case Kind::cannotFindHost: return "A server with the specified host name could not be found.";
    case Kind::cannotConnectToHost: return "Could not connect to the server.";
    case Kind::timedOut: return "The request timed out.";
    case Kind::stalled: return "The server stopped sending data.";
    case Kind::timeLimitExceeded: return "The transfer took longer than the time allowed for it.";
    case Kind::belowMinimumRate: return "The server sent data slower than the least speed allowed.";
    case Kind::networkConnectionLost: return "The network connection was lost.";
    case Kind::secureConnectionFailed: return "A secure connection to the server could not be made.";
    case Kind::badServerResponse: return "The server returned a response that could not be read.";
    case Kind::headersTooLarge: return "The server sent more response headers than allowed.";
    case Kind::tooManyRedirects: return "The server redirected too many times.";
    case Kind::redirectedToPlainHttp:
      return "An https address was redirected to a plain http one, which is not followed.";
    case Kind::cannotWriteToFile: return "The downloaded data could not be written to disk.";
    case Kind::dataLengthExceedsMaximum: return "The response is larger than the size allowed for it.";
    case Kind::cancelled: return "The request was cancelled.";
    // Leaves the switch for the general sentence below, which also serves any value outside the
    // enumeration.
    case Kind::unknown: break;
  }
  return "The request failed.";
}

std::string NetworkError::describe() const {
  // The more exact message needs both the requested address and the detail; when the detail is
  // empty, the fixed sentence for this kind is used.
  if (kind() == Kind::redirectedToPlainHttp && !detail_.empty()) return support::web::downgrade_refused(url_, detail_);
  return descriptionOf(kind());
}

}  // namespace vocalith
