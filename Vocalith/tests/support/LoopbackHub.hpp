// A model hub on 127.0.0.1 for tests. It serves a folder laid out as
// <root>/<owner>/<repository>/<files...> through the hub's two paths:
//   GET /api/models/<owner>/<repository>/tree/main[/<folder>]   listing of one folder
//   GET /<owner>/<repository>/resolve/main/<file>               the file's bytes
// and can be told to answer a path with a fault instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackHttpServer.hpp"

namespace vocalith::testsupport {

struct HubFault {
  enum class Kind {
    status,       // the status with `body` (plain text unless contentType says otherwise)
    body,         // status 200 with `body` in place of the real answer
    truncated,    // the real answer's length announced, `bytes` bytes sent, then the connection closes
    slow,         // the real answer, `bytes` bytes at a time with `delay` in between
    redirect,     // 302 to `body` (an absolute URL or a path of this server)
    unannounced,  // status 200 without a length, the real answer's first `bytes` bytes, then the connection closes
    endless,      // status 200 without a length, bytes without end until the client gives up
    raw,          // `body` as the first bytes of the answer (head included), then `repeat` again and
                  // again with `delay` in between (nothing, when empty) until the client gives up
  };
  Kind kind = Kind::status;
  int status = 200;
  std::string body;
  std::string repeat;
  std::string contentType;
  std::size_t bytes = 0;
  std::chrono::milliseconds delay{0};
  int remaining = -1;  // answers left with this fault; -1: every request

  static HubFault withStatus(int status, std::string body = {}, std::string contentType = "text/plain");
  static HubFault htmlPage(int status = 200, std::string leading = {});
  static HubFault withBody(std::string body, std::string contentType = "application/json");
  static HubFault truncatedAfter(std::size_t bytes);
  static HubFault slowBody(std::size_t bytesPerChunk, std::chrono::milliseconds delay);
  static HubFault redirectTo(std::string location);
  static HubFault unannouncedAfter(std::size_t bytes);
  static HubFault endlessBody();
  static HubFault rawStream(std::string first, std::string repeat = {},
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Status 200 without a length, then `bytes` bytes every `delay` without end.
  static HubFault trickle(std::size_t bytes, std::chrono::milliseconds delay);
  HubFault times(int count) &&;
};

struct HubRequest {
  std::string target;  // as sent, still percent-encoded
  std::string path;    // decoded, without the query
  std::optional<std::string> authorization;
  std::optional<std::string> host;
};

class LoopbackHub {
 public:
  explicit LoopbackHub(std::filesystem::path root);
  ~LoopbackHub();

  std::string baseURL() const { return server_->baseURL(); }
  int port() const { return server_->port(); }
  const std::filesystem::path& root() const { return root_; }

  // The decoded request path a fault answers, for example
  // "/api/models/owner/repo/tree/main" or "/owner/repo/resolve/main/a/b.bin".
  void addFault(const std::string& path, HubFault fault);
  void clearFaults();

  std::vector<HubRequest> requests() const;
  std::size_t requestCount(const std::string& path) const;
  void clearRequests();

  // The listing JSON the hub gives for a folder of the root ("" for the top).
  static std::string listingJSON(const std::filesystem::path& repositoryRoot, const std::string& folder);
  static std::string percentDecode(std::string_view text);

 private:
  void handle(const TestHttpRequest& request, TestConnection& connection);
  std::optional<HubFault> takeFault(const std::string& path);
  // The status, content type and body of the real answer (a file's body is
  // read as it is sent).
  struct Answer {
    int status;
    std::string contentType;
    TestBody body;
  };
  Answer realAnswer(const std::string& path) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<HubFault>> faults_;
  std::vector<HubRequest> requests_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace vocalith::testsupport
