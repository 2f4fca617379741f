// The tests' web server sends an answer's head before its body exists, and a
// stop ends a body that has no end.
#include "support/testing/loopback_web_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

using support::testing::loopback_web_server;
using support::testing::web_body;
using support::testing::web_request;

class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The answer's head, blank line included; what came after it stays in `rest_`.
  std::string head() {
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos && receive()) {
    }
    if (end == std::string::npos) return received_;
    std::string head = received_.substr(0, end + 4);
    received_.erase(0, end + 4);
    return head;
  }
  // Everything after the head until the server closes.
  std::string rest() {
    while (receive()) {
    }
    return received_;
  }

 private:
  bool receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// The generator waits until the client holds the head, so the head cannot
// have waited for the body; a length known up front is announced.
TEST(LoopbackWebServerTest, TheHeadLeavesBeforeTheBodyIsMade) {
  for (const std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(6)}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    std::promise<void> headArrived;
    std::shared_future<void> arrived = headArrived.get_future().share();
    const auto answer = [&](const web_request&) {
      auto pieces = std::make_shared<int>(0);
      auto next = [arrived, pieces]() -> std::optional<std::string> {
        // Ample on a loaded machine: only a head that waits for the body waits this out.
        if (arrived.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
        if ((*pieces)++ == 2) return std::nullopt;
        return "abc";
      };
      return loopback_web_server::answer(200, "text/plain", web_body::generated(next, length));
    };
    loopback_web_server server(loopback_web_server::scheme::http, answer);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string head = client.head();
    headArrived.set_value();
    EXPECT_EQ(head.find("Content-Length: 6\r\n") != std::string::npos, length.has_value()) << head;
    EXPECT_EQ(client.rest(), "abcabc");
  }
}

// A file larger than a piece arrives whole, as announced; so does one sent
// slowly in small pieces.
TEST(LoopbackWebServerTest, AFileIsSentAsAnnounced) {
  const auto file = std::filesystem::temp_directory_path() / ("loopback-web-body-" + std::to_string(::getpid()));
  std::string bytes;
  for (int i = 0; bytes.size() < (1u << 20) + 7; ++i) bytes += std::to_string(i) + ",";
  std::ofstream(file, std::ios::binary) << bytes;
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow" : "at once");
    loopback_web_server server(loopback_web_server::scheme::http, [&](const web_request&) {
      web_body body = web_body::file(file);
      if (slow) body = std::move(body).paced(64 * 1024, std::chrono::milliseconds(1));
      return loopback_web_server::answer(200, "application/octet-stream", std::move(body));
    });
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_NE(client.head().find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(client.rest(), bytes);
  }
  std::filesystem::remove(file);
}

// A body without end, to a client that has stopped reading: the server's end
// (its destructor) does not wait for the body.
TEST(LoopbackWebServerTest, AStopEndsABodyWithoutEnd) {
  std::promise<void> sending;
  auto started = std::make_shared<std::once_flag>();
  auto server = std::make_unique<loopback_web_server>(loopback_web_server::scheme::http, [&](const web_request&) {
    return loopback_web_server::answer(200, "application/octet-stream",
                                       web_body::generated([&sending, started]() -> std::optional<std::string> {
                                         std::call_once(*started, [&] { sending.set_value(); });
                                         return std::string(64 * 1024, 'x');
                                       }));
  });
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  sending.get_future().wait();
  server.reset();  // returns once the body's thread has ended
}

}  // namespace
