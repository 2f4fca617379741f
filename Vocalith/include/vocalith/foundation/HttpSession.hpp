// The package's HTTP client: GET requests over http and https, into memory or
// into a temporary file, with redirects, proxies and an idle time-out. Built on
// libcurl, which stays out of this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocalith/foundation/ModelRegistry.hpp"

namespace vocalith {

using Bytes = std::vector<std::uint8_t>;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Seconds the request may go without any progress before it fails: while
  // connecting as NetworkError::Kind::timedOut, once connected (less than a
  // byte a second over that time) as NetworkError::Kind::stalled.
  double timeoutInterval = 60;
  // The most seconds the whole transfer may take; once connected, running past
  // it fails as NetworkError::Kind::timeLimitExceeded (before, as timedOut).
  // None: no limit beyond timeoutInterval.
  std::optional<double> totalTimeLimit;
  // The least bytes a second the transfer must average over every span of
  // minimumRateWindow seconds from its start; a slower one fails as
  // NetworkError::Kind::belowMinimumRate. None: no floor.
  std::optional<double> minimumAverageRate;
  double minimumRateWindow = 60;
  // A stop request ends the transfer with NetworkError::Kind::cancelled.
  std::stop_token stopToken;
  // The most body bytes accepted: a larger body (announced or arriving) ends
  // the transfer with NetworkError::Kind::dataLengthExceedsMaximum. The body
  // of a failing status is cut at this size instead, and the response is
  // returned as usual.
  std::optional<std::int64_t> maximumBodySize;

  explicit HttpRequest(std::string u = {}) : url(std::move(u)) {}
  void setValue(std::string value, std::string field);
};

struct HttpResponse {
  std::string url;  // after redirects
  int statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::int64_t expectedContentLength = -1;                   // -1 when not announced

  // The first header of that name, compared without case.
  std::optional<std::string> value(std::string_view field) const;
  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

// Told about a download as its body arrives; may be called from any thread.
class HttpDownloadDelegate {
 public:
  virtual ~HttpDownloadDelegate() = default;
  // totalBytesExpected is -1 when the server did not announce a length.
  virtual void didWriteData(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpected) = 0;
  virtual void didFinishDownloading(const std::filesystem::path& location) { (void)location; }
};

// The temporary file of a finished download. It is removed when this object
// goes away, unless it has been moved somewhere first. While it exists it is
// claimed through an open descriptor, so that the sweep of stale temporary
// files at the start of another process leaves it alone.
class DownloadedFile {
 public:
  DownloadedFile() = default;
  explicit DownloadedFile(std::filesystem::path path, int claimDescriptor = -1)
      : path_(std::move(path)), claim_(claimDescriptor) {}
  DownloadedFile(DownloadedFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), claim_(std::exchange(other.claim_, -1)) {}
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // The file's size in bytes. Throws std::filesystem::filesystem_error.
  std::int64_t size() const;

  // Moves the file to `destination` (which must not exist as a folder), across
  // file systems too; the destination appears complete or not at all. Throws
  // std::filesystem::filesystem_error.
  void moveTo(const std::filesystem::path& destination);
  // Gives up ownership: the file stays where it is, no longer claimed.
  std::filesystem::path release();

 private:
  void discard();  // removes the file, if any, and drops the claim
  void dropClaim();
  std::filesystem::path path_;
  int claim_ = -1;
};

struct HttpSessionConfiguration {
  // Which proxy serves which scheme of target; none: direct connections.
  // Proxies are plain HTTP proxies (https targets go through CONNECT).
  std::optional<ProxyConfiguration> proxies;
  // Where downloads are written while they arrive; empty: $TMPDIR or /tmp.
  std::filesystem::path temporaryDirectory;
  int maximumRedirects = 16;

  bool operator==(const HttpSessionConfiguration&) const = default;
};

// Every operation may be called from several threads at once.
class HttpSession {
 public:
  using Configuration = HttpSessionConfiguration;

  // The most bytes of response heads one request takes, interim answers and
  // redirects together; more fail as NetworkError::Kind::headersTooLarge.
  static constexpr std::int64_t maximumHeaderBytes = 128 * 1024;

  explicit HttpSession(Configuration configuration = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // The body in memory and the response, whatever the status. Throws NetworkError.
  std::pair<Bytes, HttpResponse> data(const HttpRequest& request);

  // The body in a temporary file ("vocalith-download-XXXXXX" in the temporary
  // folder) and the response, whatever the status. A transfer that breaks off
  // leaves no file behind; files that a killed process left are removed by
  // the first download of the next process. Throws NetworkError.
  std::pair<DownloadedFile, HttpResponse> download(const HttpRequest& request,
                                                   HttpDownloadDelegate* delegate = nullptr);

 private:
  struct Impl;
  Configuration configuration_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vocalith
