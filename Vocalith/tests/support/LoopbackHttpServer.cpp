/*
 * Serves HTTP on the loopback interface: an accept thread waits on the listening socket and a wake
 * pipe, and gives each connection a thread that reads one request head, runs the handler and
 * closes the socket. The stop flag, the open descriptors and the thread list are shared between
 * these threads, the last two under the mutex. Stopping joins the accept thread first, so no
 * connection can be added while the rest are shut down and joined.
 */
#include "support/LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace vocalith::testsupport {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

bool TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
    // peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Without a length, the client can tell the end of the body only by the connection closing, which
// the Connection header announces.
bool TestConnection::sendHead(int status, std::string_view contentType, std::optional<std::uint64_t> length,
                              const Headers& extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + LoopbackHttpServer::reasonPhrase(status) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  for (const auto& [n, v] : extraHeaders) head += n + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send(head);
}

// Sends at most `limit` bytes in pieces: 10 bytes with limit 7 and chunk 3 go out as 3, 3 and 1. A
// limit below the announced length thus leaves the client with a truncated response. True means
// that all bytes up to the limit were sent.
bool TestConnection::sendBody(const TestBody& body, std::uint64_t limit, std::size_t chunk,
                              std::chrono::milliseconds pauseBetween) {
  const std::uint64_t total = std::min(limit, body.size());
  // A chunk of 0 would produce an empty piece, which counts as a failure below.
  chunk = std::max<std::size_t>(chunk, 1);
  int file = -1;
  if (!body.file_.empty()) {
    file = ::open(body.file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
  }
  std::string piece;
  bool whole = true;
  for (std::uint64_t at = 0; at < total; at += piece.size()) {
    // The pause falls between pieces, not before the first.
    if (stopping() || (at > 0 && pauseBetween.count() > 0 && !pause(pauseBetween))) {
      whole = false;
      break;
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - at));
    if (file < 0) {
      piece.assign(body.bytes_, static_cast<std::size_t>(at), size);
    } else {
      piece.resize(size);
      const ssize_t n = ::pread(file, piece.data(), size, static_cast<off_t>(at));
      // A short read shrinks the piece, and the loop advances by what was really read. An error or
      // a file that ended early leaves it empty and stops the sending.
      piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (piece.empty() || !send(piece)) {
      whole = false;
      break;
    }
  }
  if (file >= 0) ::close(file);
  return whole;
}

bool TestConnection::sendResponse(int status, std::string_view contentType, std::string_view body,
                                  const Headers& extraHeaders) {
  return sendHead(status, contentType, body.size(), extraHeaders) && send(body);
}

bool TestConnection::sendResponse(int status, std::string_view contentType, const TestBody& body,
                                  const Headers& extraHeaders) {
  return sendHead(status, contentType, body.size(), extraHeaders) && sendBody(body);
}

// Waits for the delay and returns true only if it ran out undisturbed. A server stop, a closed
// connection or further bytes from the client end it early with false.
bool TestConnection::pause(std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    // Short polls, so that a stop is seen soon.
    pollfd peer{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&peer, 1, static_cast<int>(std::min<std::int64_t>(left, 20))) > 0 && peer.revents != 0) return false;
  }
}

TestBody TestBody::bytes(std::string bytes) {
  TestBody body;
  // The size is taken before the move, which leaves the source string unspecified.
  body.size_ = bytes.size();
  body.bytes_ = std::move(bytes);
  return body;
}

TestBody TestBody::file(std::filesystem::path path) {
  TestBody body;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // An unreadable size counts as 0, so such a body sends nothing.
  body.size_ = error ? 0 : size;
  body.file_ = std::move(path);
  return body;
}

std::optional<TestHttpRequest> readRequestHead(int fd) {
  std::string buffer;
  char chunk[4096];
  size_t end = std::string::npos;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can reach 65,536 + 4,096 bytes at most.
    if (buffer.size() > 65536) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  TestHttpRequest request;
  // Bytes past the blank line have already left the socket, so they are kept here for whoever
  // needs the start of the request body.
  request.leftover = buffer.substr(end + 4);
  std::string_view head(buffer.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // Splitting at the first and last space keeps spaces inside the target: "GET /a b HTTP/1.1"
  // gives "/a b". A line with a single space is refused.
  const size_t s1 = first.find(' ');
  const size_t s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  request.method = std::string(first.substr(0, s1));
  request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  request.version = std::string(first.substr(s2 + 1));
  // The head was cut before its final line break, so the last header finds no further one and
  // takes the rest. With no headers at all the loop is skipped.
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

int connectLoopback(const std::string& host, int port) {
  if (host != "127.0.0.1" && host != "localhost") return -1;  // tests never leave the machine
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The address is fixed, so "localhost" is not looked up and the connection is IPv4.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string LoopbackHttpServer::reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free one, which getsockname reads back after the bind.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so each failure from here on closes the
  // socket itself.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("pipe failed");
  }
  // Started last, because the loop uses the socket and the pipe at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t w = ::write(wakeFds_[1], &byte, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Shutting down wakes threads blocked on their sockets; closing is left to the thread that
    // serves each one.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined without the lock, since each serving thread needs it to remove its descriptor before it
  // can finish.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A stop may have begun after the poll returned, so the new connection is dropped rather than
    // given a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  if (auto request = readRequestHead(fd)) {
    TestConnection connection(fd, &stopping_);
    handler_(*request, connection);
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before the close, because the kernel may reuse the number at once and stop() could
    // then shut down an unrelated descriptor.
    openFds_.erase(fd);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vocalith::testsupport
