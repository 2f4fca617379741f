// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread per connection,
// one request per connection, a handler that writes the raw answer.
#pragma once

#include <atomic>
#include <functional>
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

// The client side of one accepted connection.
class TestConnection {
 public:
  explicit TestConnection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // False once the peer is gone.
  bool send(std::string_view bytes);
  // A whole response with Content-Length and "Connection: close".
  bool sendResponse(int status, std::string_view contentType, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

 private:
  int fd_;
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
