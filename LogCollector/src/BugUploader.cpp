/*
 * Sends one bug report as a multipart/form-data POST through libcurl and turns the reply into a
 * SubmissionResult. upload() settles the address, the boundary and the identity headers first,
 * then fills a RequestBody, whose pieces libcurl pulls through onRead and rewinds through onSeek
 * while onReply gathers the answer. The body has to be finished before its size is taken. The logs
 * and attachment buffers are not copied, so they must stay alive and unchanged until upload()
 * returns. Failures leave as exceptions, with separate types for transport, for identity or
 * status, and for a reply that cannot be decoded.
 */
#include "logcollector/BugUploader.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

#include "logcollector/AppFacts.hpp"
#include "logcollector/Error.hpp"
#include "logcollector/Iso8601.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"
#include "support/web_transfer.hpp"

namespace logcollector {
namespace {

// Typed long because curl_easy_setopt is variadic and reads such options as long; a plain int
// would be misread on some platforms.
constexpr long kTimeoutSeconds = 60;  // without any progress
constexpr long kMaximumRedirects = 16;
constexpr std::size_t kMaximumReplyBytes = 1 << 20;  // the rest of a longer reply is dropped
constexpr long kUploadBufferBytes = 512 * 1024;

// Initialising a function-local static is thread-safe, so uploads starting on several threads at
// once still run curl_global_init a single time.
void initialiseCurlOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

// A header value never carries a line break into the request.
std::string headerSafe(std::string value) {
  // Each such character becomes a space, so "a\r\nb" keeps its length. NUL is included because the
  // header line is later passed as a C string, which would end there.
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return value;
}

// The request body as a list of pieces: the texts it owns and the caller's
// byte buffers, which are sent from where they are.
class RequestBody {
 public:
  // Hands out the text being collected. The reference stays valid across bytes() and finish(), but
  // after either of them it names an empty string again.
  std::string& text() { return pending_; }

  // Pending text is flushed first so that the pieces keep the order in which the caller added
  // them. Only the pointer and size of data are kept.
  void bytes(const Bytes& data) {
    flushText();
    if (!data.empty()) pieces_.push_back({data.data(), data.size()});
  }

  // Must be called after the last text() edit and before size() or read(), since pending text is
  // not yet a piece and would be missing from both.
  void finish() { flushText(); }

  curl_off_t size() const {
    curl_off_t total = 0;
    for (const auto& p : pieces_) total += static_cast<curl_off_t>(p.size);
    return total;
  }

  // Fills the buffer across piece borders and remembers the position. With pieces of 300 and 1000
  // bytes and room for 512, the first call copies 300 + 212 and leaves piece_ at 1 and offset_ at
  // 212. A result of 0 tells libcurl that the body has ended.
  std::size_t read(char* into, std::size_t room) {
    std::size_t written = 0;
    while (written < room && piece_ < pieces_.size()) {
      const Piece& p = pieces_[piece_];
      const std::size_t n = std::min(room - written, p.size - offset_);
      std::memcpy(into + written, p.data + offset_, n);
      written += n;
      offset_ += n;
      if (offset_ == p.size) {
        ++piece_;
        offset_ = 0;
      }
    }
    return written;
  }

  // A redirect that keeps the method sends the body again.
  bool seek(curl_off_t position) {
    piece_ = 0;
    offset_ = 0;
    // Skips whole pieces. With pieces of 300 and 1000 bytes, position 300 lands on offset 0 of the
    // second piece.
    while (piece_ < pieces_.size() && position >= static_cast<curl_off_t>(pieces_[piece_].size)) {
      position -= static_cast<curl_off_t>(pieces_[piece_].size);
      ++piece_;
    }
    // The position just past the last byte is accepted; one further on is refused.
    if (piece_ == pieces_.size()) return position == 0;
    offset_ = static_cast<std::size_t>(position);
    return true;
  }

 private:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };

  // Turns the pending text into a piece that points into owned_. A short std::string may hold its
  // characters inside the object itself, so a container that moved its elements while growing
  // would leave earlier pieces dangling.
  void flushText() {
    if (pending_.empty()) return;
    owned_.push_back(std::move(pending_));  // a deque keeps earlier texts in place
    pending_.clear();
    const std::string& t = owned_.back();
    pieces_.push_back({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }

  std::string pending_;
  std::deque<std::string> owned_;
  std::vector<Piece> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  return static_cast<RequestBody*>(user)->read(buffer, size * count);
}

int onSeek(void* user, curl_off_t offset, int origin) {
  // CANTSEEK lets libcurl look for another way to rewind, whereas FAIL ends the transfer.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<RequestBody*>(user)->seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t onReply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // The inner min keeps the unsigned subtraction from wrapping below zero; once the limit is
  // reached, 0 bytes are appended.
  reply->append(data, std::min(n, kMaximumReplyBytes - std::min(reply->size(), kMaximumReplyBytes)));
  // Reports all bytes as taken even when some were dropped, because libcurl treats a smaller count
  // as a write error and aborts.
  return n;
}

// The endpoint with "v1/bugs" appended to its path.
std::string bugsAddress(const std::string& endpoint) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) throw TransportError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  // The flag lets schemes libcurl does not support pass the parser; such an address is then
  // refused at transfer time by the protocol list set in upload().
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    throw TransportError(CURLE_URL_MALFORMAT, fmt::format("{}: {}", curl_url_strerror(rc), endpoint));
  }
  char* path = nullptr;
  std::string joined = "/";
  if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
    joined = path;
    curl_free(path);
  }
  // Ensures exactly one slash before the suffix when the path has none or one at its end: "/base"
  // and "/base/" both give "/base/v1/bugs".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += "v1/bugs";
  curl_url_set(url.get(), CURLUPART_PATH, joined.c_str(), 0);
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK || !full) {
    throw TransportError(CURLE_URL_MALFORMAT, fmt::format("{}: {}", curl_url_strerror(rc), endpoint));
  }
  std::string out = full;
  curl_free(full);
  return out;
}

// Reads "id" and "created_at", both required as strings; other members are ignored. A created_at
// that iso8601::parse rejects does not fail the submission, which has already been accepted, but
// is replaced by now.
SubmissionResult readReply(const std::string& body, Clock::time_point now) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    throw ReplyDecodingError::dataCorrupted(body.empty() ? "empty reply" : "not JSON");
  }
  // The empty key selects the message that the reply as a whole is not an object.
  if (!json.is_object()) throw ReplyDecodingError::typeMismatch("");
  BugUploader::Resp resp;
  // Checked in this order, so a reply lacking both members is reported as lacking "id".
  for (auto [key, target] : {std::pair{"id", &resp.id}, std::pair{"created_at", &resp.createdAt}}) {
    auto it = json.find(key);
    if (it == json.end()) throw ReplyDecodingError::keyNotFound(key);
    if (!it->is_string()) throw ReplyDecodingError::typeMismatch(key);
    *target = it->get<std::string>();
  }
  return SubmissionResult{resp.id, iso8601::parse(resp.createdAt).value_or(now)};
}

}  // namespace

// Expects the extension without its dot and ignores ASCII case: "PNG" gives image/png, while
// ".png" matches no entry and gets the general binary type.
std::string attachmentContentType(std::string_view extension) {
  std::string lower(extension);
  // The unsigned char parameter matters, as std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"heic", "image/heic"},
      {"webp", "image/webp"},
      {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"json", "application/json"},
      {"csv", "text/csv"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ext == lower) return std::string(type);
  }
  return "application/octet-stream";
}

// Writes one form field: delimiter line, header, blank line, value. The value goes in as it is,
// and the final line break belongs to the delimiter that follows.
void BugUploader::appendTextPart(std::string_view name, std::string_view value, std::string_view boundary,
                                 std::string& body) {
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
  body.append(value).append("\r\n");
}

// The body is not searched for the boundary; the random bytes are what make a collision with its
// content improbable.
std::string BugUploader::makeBoundary() {
  support::uuid::Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from what
  // is already filled.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  return "Boundary-" + support::uuid::to_string(support::uuid::as_version4(bytes), support::uuid::Letters::upper);
}

// Keeps the name inside its quoted header parameter: a quote would end it and a line break would
// start a new header line. For example, a"b\c.png becomes ab_c.png.
std::string BugUploader::sanitizedFilename(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  for (const char c : filename) {
    switch (c) {
      case '"': break;
      case '\\': out += '_'; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

// Blocks until the reply is in or the transfer has failed.
SubmissionResult BugUploader::upload(const Configuration& configuration, const std::string& title,
                                     const std::string& description, const Bytes& logs,
                                     const std::vector<AttachmentData>& attachments, const Metadata& metadata,
                                     const Environment& environment) {
  initialiseCurlOnce();
  const auto now = [&] { return environment.now ? environment.now() : Clock::now(); };
  const std::string address = bugsAddress(configuration.endpoint);
  const std::string boundary = environment.makeBoundary ? environment.makeBoundary() : makeBoundary();

  // Frees the list on every way out, including the exceptions below. libcurl does not copy the
  // list, so it must outlive the transfer.
  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  } headers;
  headers.add("Content-Type: multipart/form-data; boundary=" + boundary);
  headers.add("Expect:");  // the body follows at once, without waiting for a go-ahead

  // Identity, decided before any body is built.
  const std::optional<std::string> bundleId = configuration.bundleId ? configuration.bundleId : appIdentifier();
  // A non-empty API key is identity enough, and the bundle headers are then left out. An empty key
  // counts as none, but a configured bundle id that is empty still keeps appIdentifier() from
  // being asked.
  if (configuration.apiKey && !configuration.apiKey->empty()) {
    headers.add("x-api-key: " + headerSafe(*configuration.apiKey));
  } else if (bundleId && !bundleId->empty()) {
    headers.add("x-bundle-id: " + headerSafe(*bundleId));
    const std::string appName = configuration.appName ? *configuration.appName : appDisplayName().value_or(*bundleId);
    headers.add("x-app-name: " + headerSafe(appName));
  } else {
    throw LogCollectorError::missingIdentity();
  }

  Metadata fields = metadata;
  // Replaces an entry the caller may have stored under the same key, and applies with an API key
  // too.
  if (bundleId) fields["bundle_id"] = *bundleId;
  std::string metadataText = "{}";
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    // The assignment happens only if dump() succeeds, so one bad value makes the whole metadata
    // field "{}" and the report still goes out.
    metadataText = object.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
  }

  RequestBody body;
  std::string& text = body.text();
  appendTextPart("title", title, boundary, text);
  appendTextPart("description", description, boundary, text);
  if (configuration.reporter) appendTextPart("reporter", *configuration.reporter, boundary, text);
  if (auto version = appVersion()) appendTextPart("app_version", *version, boundary, text);
  appendTextPart("os_version", osVersionString(), boundary, text);
  appendTextPart("device_model", deviceModel(), boundary, text);
  appendTextPart("occurred_at", iso8601::format(now(), /*fractionalSeconds=*/true), boundary, text);
  appendTextPart("metadata", metadataText, boundary, text);
  if (!logs.empty()) {
    body.text().append("--").append(boundary).append("\r\n");
    body.text().append("Content-Disposition: form-data; name=\"logs\"; filename=\"logs.txt\"\r\n");
    body.text().append("Content-Type: text/plain\r\n\r\n");
    body.bytes(logs);
    body.text().append("\r\n");
  }
  for (const auto& attachment : attachments) {
    std::string& t = body.text();
    t.append("--").append(boundary).append("\r\n");
    t.append("Content-Disposition: form-data; name=\"attachments\"; filename=\"")
        .append(sanitizedFilename(attachment.filename))
        .append("\"\r\n");
    t.append("Content-Type: ").append(attachment.contentType).append("\r\n\r\n");
    body.bytes(attachment.bytes);
    body.text().append("\r\n");
  }
  // The two dashes after the boundary mark the end of the multipart body.
  body.text().append("--").append(boundary).append("--\r\n");
  body.finish();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw TransportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string reply;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Gives libcurl the exact length to announce; the pieces must not change from here on.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body.size());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // http and https only, for the first request and for every redirect; a
  // report sent over https is never sent on over plain http.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, support::web::redirect_schemes(address));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaximumRedirects);
  // Uploads run on background threads, where libcurl's signal-based time-outs must not be used.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "LogCollector");
  const auto caBundle = support::web::ca_bundle_from_environment();
  if (caBundle) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle->c_str());
  // The time-out counts from the last progress, not from the start: a large
  // report on a slow line must not fail while it is still moving.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  // Less than 1 byte a second over 60 seconds ends the transfer. No limit on the total time is
  // set.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
  // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself.

  const CURLcode code = curl_easy_perform(h);
  // A refused redirect and an unusable first address share this code; only a step that
  // is_downgrade confirms gets the special message, and the rest fall through to the general
  // error.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    char* reached = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &reached);
    if (reached && support::web::is_downgrade(address, reached)) {
      throw TransportError(code, support::web::downgrade_refused(address, reached));
    }
  }
  // The buffer starts as an empty string and is filled only when libcurl has details to give;
  // otherwise the generic text for the code is used.
  if (code != CURLE_OK) throw TransportError(code, errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) throw LogCollectorError::invalidResponse();
  if (status < 200 || status > 299) {
    // The body travels in the error only if it is valid UTF-8, as it ends up in messages;
    // otherwise just the status is kept.
    throw LogCollectorError::server(static_cast<int>(status), support::utf8::valid(reply) ? reply : std::string());
  }
  return readReply(reply, now());
}

}  // namespace logcollector
