/*
 * Forwards requests to servers on this machine and copies their replies back unchanged. The
 * handler records the request line, then either opens a tunnel for CONNECT or turns an absolute
 * URL into origin form under a new head. Both ways lead to relay, and the upstream socket is
 * closed once relay returns. An upstream that cannot be reached gives a 502. The recorded lines
 * are shared with the test's thread under mutex_.
 */
#include "support/LoopbackProxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace vocalith::testsupport {
namespace {

// Only the text is lowered, so the prefix must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Splits "host:port" (port 80 when absent).
void splitAuthority(std::string_view authority, std::string& host, int& port) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    port = 80;
  } else {
    host = std::string(authority.substr(0, colon));
    port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  }
}

// Copies bytes both ways until either side closes. No deadline: a loaded
// upstream may be silent a long while, and the server's stop shuts the
// client's side, which ends the relay.
void relay(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      // The wrapper does not own the descriptor, so its end leaves the socket open for the next
      // round.
      TestConnection out(to);
      if (!out.send(std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](const TestHttpRequest& request, TestConnection& connection) { handle(request, connection); });
}

// Waits for the handlers before the mutex and lines they use go away.
LoopbackProxy::~LoopbackProxy() { server_->stop(); }

std::vector<std::string> LoopbackProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LoopbackProxy::handle(const TestHttpRequest& request, TestConnection& connection) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(request.method + " " + request.target + " " + request.version);
  }
  std::string host;
  int port = 0;
  if (request.method == "CONNECT") {
    splitAuthority(request.target, host, port);
    const int upstream = connectLoopback(host, port);
    if (upstream < 0) {
      connection.sendResponse(502, "text/plain", "cannot reach " + request.target);
      return;
    }
    if (connection.send("HTTP/1.1 200 Connection established\r\n\r\n")) relay(connection.fd(), upstream);
    ::close(upstream);
    return;
  }
  if (!startsWithIgnoringCase(request.target, "http://")) {
    connection.sendResponse(400, "text/plain", "absolute URL expected");
    return;
  }
  const std::string rest = request.target.substr(7);
  const size_t slash = rest.find('/');
  splitAuthority(rest.substr(0, slash), host, port);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const int upstream = connectLoopback(host, port);
  if (upstream < 0) {
    connection.sendResponse(502, "text/plain", "cannot reach " + host);
    return;
  }
  std::string head = request.method + " " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // These headers concern the client's link to the proxy; the client's Connection header gives
    // way to the one added below.
    if (startsWithIgnoringCase(name, "proxy-") || startsWithIgnoringCase(name, "connection")) continue;
    head += name + ": " + value + "\r\n";
  }
  // Asks the upstream to close after its one answer; that close is what ends relay.
  head += "Connection: close\r\n\r\n";
  TestConnection out(upstream);
  if (out.send(head)) relay(connection.fd(), upstream);
  ::close(upstream);
}

}  // namespace vocalith::testsupport
