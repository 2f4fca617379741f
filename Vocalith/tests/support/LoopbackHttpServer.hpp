// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread per connection,
// one request per connection, a handler that writes the raw answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vocalith::testsupport {

struct TestHttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or host:port
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string leftover;  // bytes read after the head

  std::optional<std::string> header(std::string_view name) const;
};

// The body of an answer: bytes held in memory, or a file read a piece at a
// time while it is sent, so that the head of a large file leaves at once.
class TestBody {
 public:
  TestBody() = default;
  static TestBody bytes(std::string bytes);
  // The file's size is taken now; a file that shrinks later ends the body early.
  static TestBody file(std::filesystem::path path);

  std::uint64_t size() const { return size_; }

 private:
  friend class TestConnection;
  std::string bytes_;
  std::filesystem::path file_;
  std::uint64_t size_ = 0;
};

// The client side of one accepted connection.
class TestConnection {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();

  // `stopping`, when given, is the server's stop: a body's send checks it between pieces.
  explicit TestConnection(int fd, const std::atomic<bool>* stopping = nullptr) : fd_(fd), stopping_(stopping) {}
  int fd() const { return fd_; }
  bool stopping() const { return stopping_ && stopping_->load(); }
  // False once the peer is gone.
  bool send(std::string_view bytes);
  // The status line and headers with "Connection: close"; Content-Length only when `length` is given.
  bool sendHead(int status, std::string_view contentType, std::optional<std::uint64_t> length,
                const Headers& extraHeaders = {});
  // The first `limit` bytes of `body`, `chunk` bytes at a time with `pause` in
  // between; false when the server stops or the peer goes before the end.
  bool sendBody(const TestBody& body, std::uint64_t limit = kWhole, std::size_t chunk = kChunk,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // A whole response with Content-Length and "Connection: close".
  bool sendResponse(int status, std::string_view contentType, std::string_view body, const Headers& extraHeaders = {});
  bool sendResponse(int status, std::string_view contentType, const TestBody& body, const Headers& extraHeaders = {});
  // Waits `delay`; false at once when the server stops or the peer hangs up (or sends more).
  bool pause(std::chrono::milliseconds delay);

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const TestHttpRequest&, TestConnection&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closes every open connection and waits for the handlers to return.
  void stop();
  bool stopping() const { return stopping_.load(); }

  static std::string reasonPhrase(int status);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::set<int> openFds_;
};

// Reads until the end of a request or response head ("\r\n\r\n"); none when
// the peer closes first or sends more than 64 KiB of head.
std::optional<TestHttpRequest> readRequestHead(int fd);

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(const std::string& host, int port);

}  // namespace vocalith::testsupport
