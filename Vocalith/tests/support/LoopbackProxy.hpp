// A forward proxy on 127.0.0.1 for tests: plain requests in absolute form
// ("GET http://127.0.0.1:port/path") are passed on, CONNECT opens a tunnel.
// It only reaches servers on this machine and remembers every request line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.hpp"

namespace vocalith::testsupport {

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();

  int port() const { return server_->port(); }
  std::string url() const { return server_->baseURL(); }

  // "GET http://127.0.0.1:1234/api/... HTTP/1.1", "CONNECT 127.0.0.1:443 HTTP/1.1", ...
  std::vector<std::string> requestLines() const;

 private:
  void handle(const TestHttpRequest& request, TestConnection& connection);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace vocalith::testsupport
