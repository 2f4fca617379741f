// A failed HTTP transfer: the request never produced a complete response.
#pragma once

#include <exception>
#include <string>

namespace vocalith {

class NetworkError : public std::exception {
 public:
  enum class Kind {
    badURL,
    unsupportedURL,
    cannotFindHost,
    cannotConnectToHost,
    timedOut,
    networkConnectionLost,
    secureConnectionFailed,
    badServerResponse,
    tooManyRedirects,
    cannotWriteToFile,
    dataLengthExceedsMaximum,
    cancelled,
    unknown,
  };

  // url: the request's address; detail: what the transport said, may be empty.
  NetworkError(Kind kind, std::string url, std::string detail = {});

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  const std::string& detail() const { return detail_; }

  // The fixed text of the kind.
  std::string description() const;
  const char* what() const noexcept override { return description_.c_str(); }

  static const char* descriptionOf(Kind kind);

 private:
  Kind kind_;
  std::string url_;
  std::string detail_;
  std::string description_;
};

}  // namespace vocalith
