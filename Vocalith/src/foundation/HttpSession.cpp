#include "vocalith/foundation/HttpSession.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include "FileOperations.hpp"
#include "support/web_transfer.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

NetworkError::Kind kindOf(CURLcode code) {
  using K = NetworkError::Kind;
  switch (code) {
    case CURLE_URL_MALFORMAT: return K::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return K::unsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return K::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return K::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return K::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return K::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return K::secureConnectionFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return K::badServerResponse;
    case CURLE_TOO_MANY_REDIRECTS: return K::tooManyRedirects;
    case CURLE_WRITE_ERROR: return K::cannotWriteToFile;
    case CURLE_ABORTED_BY_CALLBACK: return K::cancelled;
    default: return K::unknown;
  }
}

void initialiseCurlOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

// State of one transfer, seen by libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  Bytes* body = nullptr;  // data calls
  int fd = -1;            // downloads
  HttpDownloadDelegate* delegate = nullptr;
  std::int64_t written = 0;
  std::int64_t maximum = -1;  // none
  bool tooLarge = false;
  // An error page cut at the maximum: the status tells the caller enough.
  bool errorBodyCut = false;
  int writeErrno = 0;
  std::stop_token stop;
  // The floor speed: (time, bytes written) samples reaching one window back.
  std::optional<double> minimumRate;
  std::chrono::steady_clock::duration rateWindow{};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> rateSamples;
  bool belowMinimumRate = false;
  // A connection was made (or reused) and a request sent on it.
  bool connected = false;
  // Header lines received since the last request went out.
  std::int64_t linesSinceRequest = 0;
  // Between a status line and the blank line that ends its head.
  bool inHead = false;
  std::int64_t headBytes = 0;
  bool headTooLarge = false;
};

int onRequestReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->linesSinceRequest = 0;
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A server that never ends its head (or floods interim answers) must not
  // hold the transfer or memory.
  t->headBytes += static_cast<std::int64_t>(n);
  if (t->headBytes > HttpSession::maximumHeaderBytes) {
    t->headTooLarge = true;
    return 0;  // stops the transfer
  }
  ++t->linesSinceRequest;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect, an interim answer or a proxy's CONNECT answer).
    t->response.headers.clear();
    t->inHead = true;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    t->inHead = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->maximum >= 0) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status <= 299;
    curl_off_t announced = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Only the body asked for fails for its size. An error page that comes
    // instead is cut at the maximum (its status is what counts), so that one
    // without end cannot fill memory or the disk either.
    if (static_cast<std::uint64_t>(t->written) + n > static_cast<std::uint64_t>(t->maximum) ||
        (success && announced > t->maximum)) {
      (success ? t->tooLarge : t->errorBodyCut) = true;
      return 0;  // stops the transfer
    }
  }
  if (t->body) {
    t->body->insert(t->body->end(), data, data + n);
  } else if (!fileops::writeAll(t->fd, data, n)) {
    t->writeErrno = errno;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->written += static_cast<std::int64_t>(n);
  if (t->delegate) {
    curl_off_t expected = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    t->delegate->didWriteData(static_cast<std::int64_t>(n), t->written, static_cast<std::int64_t>(expected));
  }
  return n;
}

// Whether the body has averaged under the floor over the last window.
bool belowMinimumRate(Transfer& t) {
  if (!t.minimumRate) return false;
  const auto now = std::chrono::steady_clock::now();
  auto& samples = t.rateSamples;
  // A sample at most every 1/64 of the window keeps the list short however
  // often libcurl calls; the window it measures is that much longer at most.
  if (samples.empty() || now - samples.back().first >= t.rateWindow / 64) samples.emplace_back(now, t.written);
  const auto windowStart = now - t.rateWindow;
  while (samples.size() >= 2 && samples[1].first <= windowStart) samples.pop_front();
  if (samples.front().first > windowStart) return false;  // not a whole window yet
  const double seconds = std::chrono::duration<double>(t.rateWindow).count();
  return static_cast<double>(t.written - samples.front().second) < *t.minimumRate * seconds;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  if (belowMinimumRate(*t)) {
    t->belowMinimumRate = true;
    return 1;
  }
  return 0;
}

// What ended a failed transfer, told apart where libcurl's code is the same
// for several causes.
NetworkError::Kind failureKind(CURLcode code, const Transfer& t, const HttpRequest& request, double lowSpeedSeconds,
                               double elapsed) {
  using K = NetworkError::Kind;
  switch (code) {
    case CURLE_WRITE_ERROR:
      if (t.tooLarge) return K::dataLengthExceedsMaximum;
      if (t.headTooLarge) return K::headersTooLarge;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.belowMinimumRate) return K::belowMinimumRate;
      break;
    case CURLE_OUT_OF_MEMORY:
      // libcurl's own limit on one header line.
      if (t.inHead) return K::headersTooLarge;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // A redirect from https to plain http that was not followed.
      char* reached = nullptr;
      curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &reached);
      if (reached && support::web::is_downgrade(request.url, reached)) return K::redirectedToPlainHttp;
      // An answer without a status line (libcurl takes it for HTTP/0.9),
      // not an address of another scheme.
      if (t.connected && t.linesSinceRequest == 0) return K::badServerResponse;
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) return K::timedOut;
      // A stall needs lowSpeedSeconds of silence; libcurl's clock and ours
      // differ by a few milliseconds.
      if (request.totalTimeLimit &&
          (*request.totalTimeLimit < lowSpeedSeconds || elapsed >= *request.totalTimeLimit - 0.05)) {
        return K::timeLimitExceeded;
      }
      return K::stalled;
    default: break;
  }
  return kindOf(code);
}

}  // namespace

// ---------------------------------------------------------------------------

void HttpRequest::setValue(std::string value, std::string field) {
  for (auto& [name, v] : headers) {
    if (equalsIgnoringCase(name, field)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(field), std::move(value));
}

std::optional<std::string> HttpResponse::value(std::string_view field) const {
  for (const auto& [name, v] : headers) {
    if (equalsIgnoringCase(name, field)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    claim_ = std::exchange(other.claim_, -1);
  }
  return *this;
}

DownloadedFile::~DownloadedFile() { discard(); }

void DownloadedFile::discard() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    fileops::forgetRemovalWithProcess(path_);
  }
  dropClaim();
}

void DownloadedFile::dropClaim() {
  if (claim_ >= 0) ::close(claim_);
  claim_ = -1;
}

std::int64_t DownloadedFile::size() const { return static_cast<std::int64_t>(fs::file_size(path_)); }

void DownloadedFile::moveTo(const fs::path& destination) {
  if (path_.empty()) {
    throw fs::filesystem_error("no downloaded file to move", destination,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fileops::moveFile(path_, destination);
  fileops::forgetRemovalWithProcess(path_);
  path_.clear();
  dropClaim();
}

fs::path DownloadedFile::release() {
  dropClaim();
  if (!path_.empty()) fileops::forgetRemovalWithProcess(path_);
  return std::exchange(path_, {});
}

// ---------------------------------------------------------------------------

struct HttpSession::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  // Finished handles keep their open connections; the next request reuses them.
  std::mutex poolMutex;
  std::vector<CURL*> idle;
  static constexpr size_t kMaxIdle = 8;

  Impl() {
    initialiseCurlOnce();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw NetworkError(NetworkError::Kind::unknown, {}, "cannot create a transfer");
    return h;
  }

  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard guard(poolMutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  // Runs one GET; fills t.response or throws NetworkError.
  void perform(const Configuration& config, const HttpRequest& request, Transfer& t) {
    CURL* h = acquire();
    struct Releaser {
      Impl* impl;
      CURL* h;
      curl_slist* headers = nullptr;
      ~Releaser() {
        curl_slist_free_all(headers);
        impl->release(h);
      }
    } releaser{this, h};
    t.handle = h;
    t.stop = request.stopToken;
    if (request.minimumAverageRate && *request.minimumAverageRate > 0 && request.minimumRateWindow > 0) {
      t.minimumRate = request.minimumAverageRate;
      t.rateWindow = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(request.minimumRateWindow, 1e9)));
      t.rateSamples.emplace_back(std::chrono::steady_clock::now(), 0);
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for over https is never fetched over plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, support::web::redirect_schemes(request.url));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(config.maximumRedirects));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Vocalith");
    if (const auto bundle = support::web::ca_bundle_from_environment()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
    }

    const double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    const long lowSpeedSeconds = std::max(1L, static_cast<long>(std::ceil(timeout)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    if (request.totalTimeLimit) {
      const double limitMs = std::clamp(std::ceil(*request.totalTimeLimit * 1000), 1.0, 1e12);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs));
    }
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onRequestReady);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    // Only the configuration decides about proxies: libcurl would otherwise
    // also read proxy and exclusion variables from the environment itself.
    std::string proxy;
    if (config.proxies) {
      const bool https = startsWithIgnoringCase(request.url, "https://");
      const auto& chosen = https ? config.proxies->https : config.proxies->http;
      if (chosen) proxy = chosen->address();
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    for (const auto& [name, value] : request.headers) {
      // "Name;" sends a header with an empty value ("Name:" would remove it).
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      releaser.headers = curl_slist_append(releaser.headers, line.c_str());
    }
    if (releaser.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, releaser.headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    t.maximum = request.maximumBodySize.value_or(-1);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.errorBodyCut)) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
      if (code == CURLE_WRITE_ERROR && t.writeErrno != 0) detail = std::strerror(t.writeErrno);
      const NetworkError::Kind kind = failureKind(code, t, request, static_cast<double>(lowSpeedSeconds), elapsed);
      if (kind == NetworkError::Kind::belowMinimumRate) {
        detail = fmt::format("less than {:g} bytes a second over {:g} seconds", *request.minimumAverageRate,
                             request.minimumRateWindow);
      }
      if (kind == NetworkError::Kind::dataLengthExceedsMaximum)
        detail = "more than " + std::to_string(t.maximum) + " bytes";
      if (kind == NetworkError::Kind::redirectedToPlainHttp) {
        char* reached = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &reached);
        detail = support::web::shown_address(reached ? reached : "");
      }
      if (kind == NetworkError::Kind::headersTooLarge && t.headTooLarge) {
        detail = "more than " + std::to_string(maximumHeaderBytes) + " bytes of response headers";
      }
      throw NetworkError(kind, request.url, std::move(detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.statusCode = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.url = effective ? effective : request.url;
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.response.expectedContentLength = static_cast<std::int64_t>(length);
  }
};

HttpSession::HttpSession(Configuration configuration)
    : configuration_(std::move(configuration)), impl_(std::make_unique<Impl>()) {}

HttpSession::~HttpSession() = default;

std::pair<Bytes, HttpResponse> HttpSession::data(const HttpRequest& request) {
  Bytes body;
  Transfer t;
  t.body = &body;
  impl_->perform(configuration_, request, t);
  return {std::move(body), std::move(t.response)};
}

std::pair<DownloadedFile, HttpResponse> HttpSession::download(const HttpRequest& request,
                                                              HttpDownloadDelegate* delegate) {
  const fs::path directory =
      configuration_.temporaryDirectory.empty() ? fileops::temporaryDirectory() : configuration_.temporaryDirectory;
  fileops::ClaimedEntry temp;
  try {
    temp = fileops::createClaimedTemporaryFile(directory, "vocalith-download-");
  } catch (const fs::filesystem_error& e) {
    throw NetworkError(NetworkError::Kind::cannotWriteToFile, request.url, e.what());
  }
  // A transfer cut short by the process's end (Quit during a model's
  // download) would otherwise leave up to a model's size in the temporary
  // folder, often memory, until a later download sweeps it.
  fileops::removeWithProcess(temp.path);
  const int fd = temp.claim.fd();
  // Removes the file on every failure below; the descriptor it was written
  // through stays open as its claim until it is moved or dropped.
  DownloadedFile file(temp.path, temp.claim.release());
  Transfer t;
  t.fd = fd;
  t.delegate = delegate;
  impl_->perform(configuration_, request, t);
  // The file is complete on disk before anyone moves it into place.
  if (::fsync(fd) != 0) throw NetworkError(NetworkError::Kind::cannotWriteToFile, request.url, std::strerror(errno));
  if (delegate) delegate->didFinishDownloading(file.path());
  return {std::move(file), std::move(t.response)};
}

}  // namespace vocalith
