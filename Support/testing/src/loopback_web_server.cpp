/*
 * Runs a small web server on a loopback port with one thread that accepts and one more thread for
 * each accepted connection. A connection goes through an optional TLS handshake, read_request, the
 * recording, the handler, then the head and the body pieces of web_body_sender. The channel hides
 * from those steps whether the bytes travel plain or over TLS. mutex_ guards the recorded
 * requests, the connection threads and the open descriptors, while the atomic stopping_ is read
 * without it. The constructor starts accepting as its last step, and the destructor calls stop,
 * which joins the threads, before it closes the descriptors they use.
 */
#include "support/testing/loopback_web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace support::testing {
namespace {

// A head over the first limit, or a Content-Length over the second, makes read_request return
// false, and the connection closes without an answer or a recorded request.
constexpr std::size_t kMaximumHead = 64 * 1024;
constexpr std::size_t kMaximumBody = 64 * 1024 * 1024;

// Takes the oldest entry off this thread's OpenSSL error queue for the message; with an empty
// queue the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = std::string(": ") + text;
  }
  throw std::runtime_error("loopback web server: " + what + detail);
}

// Reads errno, so it has to be called right after the call that failed.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "loopback web server: " + what);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    // Any other status still needs a phrase to fill the status line; clients go by the number.
    default: return "Status";
  }
}

void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here, as it signs itself; the "hash" value of the
  // key identifier is computed from the subject's public key, so that key must be set before.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension || !X509_add_ext(certificate, extension, -1)) fail("cannot add a certificate extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// One side of a connection: plain bytes on the socket, or TLS over it.
struct channel {
  int fd;
  SSL* ssl;

  // Bytes read, 0 at the end, -1 on an error.
  long read(char* data, std::size_t size) const {
    if (ssl) {
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl, data, size, &got);
      if (rc == 1) return static_cast<long>(got);
      // A TLS close notice from the peer is a proper end and gives 0; a connection that breaks off
      // without one gives -1. read_request treats both as the peer having gone.
      return SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  // Returns true only once all the bytes are handed over: a send may take just a part, so the loop
  // drops what was sent and goes on with the rest.
  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      if (ssl) {
        if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent) != 1) return false;
      } else {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        sent = static_cast<std::size_t>(n);
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }
};

// Waits `delay`; false at once when the server stops or the peer hangs up
// (or sends more).
bool pause(int fd, std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
  // A fixed end on the steady clock keeps the total right however many polls it takes: a delay of
  // 50 ms becomes polls of about 20, 20 and 10 ms.
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (stopping) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    // Short polls, so that a stop is seen soon.
    pollfd peer{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&peer, 1, static_cast<int>(std::min<std::int64_t>(left, 20))) > 0 && peer.revents != 0) return false;
  }
}

// The head and the announced body of one request; false when the peer goes
// or sends something that is no request.
bool read_request(const channel& peer, web_request& request) {
  std::string buffer;
  char chunk[16384];
  std::size_t end = std::string::npos;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by at most one chunk.
    if (buffer.size() > kMaximumHead) return false;
    const long n = peer.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.head = buffer.substr(0, end);
  request.body = buffer.substr(end + 4);
  const std::string_view first = std::string_view(request.head).substr(0, request.head.find("\r\n"));
  const std::size_t s1 = first.find(' ');
  const std::size_t s2 = first.rfind(' ');
  // The method ends at the first space and the target at the last one; without two separate spaces
  // this is no request line.
  if (s1 == std::string_view::npos || s2 == s1) return false;
  request.method = first.substr(0, s1);
  request.target = first.substr(s1 + 1, s2 - s1 - 1);
  // header() searches request.head, which therefore has to be filled by now. A missing or
  // non-numeric length counts as 0, so no body is waited for.
  const std::string length = request.header("Content-Length");
  const std::size_t announced = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
  if (announced > kMaximumBody) return false;
  while (request.body.size() < announced) {
    const long n = peer.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The body a piece at a time, each piece at most the body's chunk, with its
// pause in between; false when the server stops or the peer goes first.
struct web_body_sender {
  static bool send(const channel& peer, const web_body& body, const std::atomic<bool>& stopping);
};

// Each turn takes the next piece from one of three sources: the generator if there is one, else
// the file, else the bytes. `at` is the offset for the last two, and also tells whether the first
// piece is out. A file of 600 KiB with the default chunk goes out as 256, 256 and 88 KiB, and then
// `at` equals the total and the loop ends.
bool web_body_sender::send(const channel& peer, const web_body& body, const std::atomic<bool>& stopping) {
  int file = -1;
  if (!body.file_.empty() && (file = ::open(body.file_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return false;
  // Bytes and files have a length; a generated body may have none, and its end is decided by its
  // generator, not by this total.
  const std::uint64_t total = body.length_.value_or(std::numeric_limits<std::uint64_t>::max());
  std::string pending;  // a generated piece not yet sent
  std::string piece;
  bool whole = true;
  for (std::uint64_t at = 0;; at += piece.size()) {
    if (body.next_) {
      if (pending.empty()) {
        auto next = body.next_();
        if (!next) break;
        pending = std::move(*next);
        if (pending.empty()) continue;
      }
      // A generated piece larger than the chunk goes out in parts: with a chunk of 4, "abcdefghij"
      // leaves as "abcd", "efgh" and "ij" before the generator is asked again.
      const std::size_t size = std::min(pending.size(), body.chunk_);
      piece.assign(pending, 0, size);
      pending.erase(0, size);
    } else {
      if (at >= total) break;
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(body.chunk_, total - at));
      if (file < 0) {
        piece.assign(body.bytes_, static_cast<std::size_t>(at), size);
      } else {
        piece.resize(size);
        const ssize_t n = ::pread(file, piece.data(), size, static_cast<off_t>(at));
        // A short read is kept as a smaller piece, and the next turn reads on from where it ended.
        piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (piece.empty()) {
          // The file gave nothing before its announced length was reached, so the client must not
          // take the body for complete.
          whole = false;
          break;
        }
      }
    }
    // The pause comes before each piece but the first, so a paced body still starts at once.
    if (stopping || (at > 0 && body.pause_.count() > 0 && !pause(peer.fd, body.pause_, stopping)) ||
        !peer.write(piece)) {
      whole = false;
      break;
    }
  }
  if (file >= 0) ::close(file);
  return whole;
}

std::string web_request::header(std::string_view name) const {
  std::string_view rest(head);
  // The head is stored without its final line break, so the last line has no "\r\n" after it; the
  // second condition lets that line be looked at too.
  for (std::size_t line_end; (line_end = rest.find("\r\n")) != std::string_view::npos || !rest.empty();) {
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equal_ignoring_case(trim(line.substr(0, colon)), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
  }
  return {};
}

web_body web_body::bytes(std::string bytes) {
  web_body body;
  // The size has to be taken before the move empties the string.
  body.length_ = bytes.size();
  body.bytes_ = std::move(bytes);
  return body;
}

web_body web_body::file(std::filesystem::path path) {
  web_body body;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A size that cannot be read is announced as 0.
  body.length_ = error ? 0 : size;
  body.file_ = std::move(path);
  return body;
}

web_body web_body::generated(generator next, std::optional<std::uint64_t> length) {
  web_body body;
  body.next_ = std::move(next);
  // Replaces the default length of 0, so an unknown length stays unknown and no Content-Length is
  // written.
  body.length_ = length;
  return body;
}

web_body web_body::paced(std::size_t chunk, std::chrono::milliseconds pause) && {
  // A chunk of 0 would make pieces of no bytes, and the sending loop would never advance.
  chunk_ = std::max<std::size_t>(chunk, 1);
  pause_ = pause;
  return std::move(*this);
}

// The server's key, its certificate, and the TLS settings they go into.
struct loopback_web_server::tls {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* context = nullptr;

  tls() {
    key = EVP_EC_gen("P-256");
    if (!key) fail("cannot make a key");
    certificate = X509_new();
    if (!certificate) fail("cannot make a certificate");
    // Versions count from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("cannot draw a serial number");
    // Clearing the top bit keeps the serial number a positive integer of at most eight bytes in
    // its DER form.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Starts a minute in the past, so a clock that is slightly behind does not find the
    // certificate not yet valid; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 60 * 60);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // An issuer equal to the subject makes the certificate its own root, which together with
    // CA:TRUE lets a client use the one file as its CA bundle.
    X509_set_issuer_name(certificate, name);
    add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // Clients compare the host of the URL with these names, and an address needs an IP entry
    // rather than a DNS one.
    add_extension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(certificate, NID_subject_key_identifier, "hash");
    // The signature covers the names, dates, key and extensions, so it has to come after they are
    // all set.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) fail("cannot sign the certificate");

    context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate(context, certificate) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) {
      fail("cannot set up TLS");
    }
  }

  ~tls() {
    SSL_CTX_free(context);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  void write_certificate(const std::filesystem::path& file) const {
    // "x" makes the open fail if the file already exists.
    FILE* out = std::fopen(file.c_str(), "wx");
    if (!out) fail_errno("cannot write " + file.string());
    const bool written = PEM_write_X509(out, certificate) == 1;
    // Buffered bytes may reach the disk only at fclose, so its result counts as much as that of
    // the write.
    if (std::fclose(out) != 0 || !written) fail("cannot write " + file.string());
  }
};

loopback_web_server::loopback_web_server(scheme kind, handler answer) : kind_(kind), answer_(std::move(answer)) {
  if (kind_ == scheme::https) {
    tls_ = std::make_unique<tls>();
    std::string folder = (std::filesystem::temp_directory_path() / "loopback-web-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string then holds the real path.
    if (!::mkdtemp(folder.data())) fail_errno("cannot make a folder for the certificate");
    folder_ = folder;
    ca_bundle_ = folder_ / "ca.pem";
    tls_->write_certificate(ca_bundle_);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is 0, which makes the system pick a free one; getsockname then reads
  // back which.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail_errno("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) fail_errno("pipe");
  // Started last, because accept_loop uses the listening socket and the pipe from its first line.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

loopback_web_server::~loopback_web_server() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// The order matters: the accept thread is joined first, so that no connection is added after the
// descriptors are shut down and the threads taken over. A second call returns at once.
void loopback_web_server::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fds_[1] >= 0) {
    const char byte = 1;
    // accept_loop polls without a timeout, and this byte is what wakes it.
    [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without the lock, because serve needs mutex_ for its last steps and would otherwise
  // wait for this thread forever.
  for (auto& t : threads) t.join();
}

std::string loopback_web_server::base_url() const {
  return std::string(kind_ == scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<web_request> loopback_web_server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string loopback_web_server::answer(int status, std::string_view content_type, std::string_view body,
                                        const header_list& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) text.append("Content-Type: ").append(content_type).append("\r\n");
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text.append("Connection: close\r\n\r\n").append(body);
  return text;
}

web_answer loopback_web_server::answer(int status, std::string_view content_type, web_body body,
                                       const header_list& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  // Tests whether a length is known, not whether it is zero: an empty body announces 0, an unknown
  // length is left out and the closing connection marks the end.
  if (const auto length = body.length()) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head.append("Connection: close\r\n\r\n");
  return {std::move(head), std::move(body)};
}

std::string loopback_web_server::redirect(int status, std::string_view location) {
  // The empty string_view picks the overload that returns a string; the empty content type leaves
  // that line out. redirect(302, "/b") gives a "302 Found" with Content-Length 0 and "Location:
  // /b".
  return answer(status, {}, std::string_view(), {{"Location", std::string(location)}});
}

void loopback_web_server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Held over both lines, so that stop and serve see the descriptor and its thread recorded
    // together.
    std::lock_guard lock(mutex_);
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void loopback_web_server::serve(int fd) {
  // A peer that closed first must not end the test program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so the signal is blocked, for this thread
  // alone.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // A peer that goes silent holds this thread until the server stops, whose
  // shutdown of the socket ends any read or write.
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    // A client that rejects the certificate fails here: its connection is counted, but no request
    // is recorded.
    ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  const channel peer{fd, ssl};
  web_request request;
  if (ready && read_request(peer, request)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Called without the lock, so the handler may call requests() itself and finds this request in
    // it. Several connections can run it at the same time.
    const web_answer reply = answer_(request);
    // The TLS close notice is sent only after a whole body, so a client can tell a complete answer
    // from one cut short.
    if (peer.write(reply.head) && web_body_sender::send(peer, reply.body, stopping_) && ssl) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  // Erasing and closing under one lock keeps stop from shutting down a descriptor number that the
  // system has already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace support::testing
