// A web server on 127.0.0.1 for the tests of every HTTP client of the system,
// over plain http or over https. For https it makes a key and a self-signed
// certificate for 127.0.0.1 and localhost when it starts, and writes the
// certificate to a file that a client trusts as its CA bundle (for example
// through CURL_CA_BUNDLE), so no test needs a certificate of the machine.
//
// One request per connection: the head, then the body its Content-Length
// announces, then the handler's answer, then the connection closes. The
// answer's head leaves at once and its body follows a piece at a time, so a
// large body costs no silence before the first byte, and a stop (the server's
// end) or a client that goes away ends the body between two pieces. Every
// request is recorded before it is answered, and every connection is counted
// as it is accepted, so a test can tell that a server was never reached.
//
// The handler, and a body's generator, run on the connection's own thread;
// the recording may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support::testing {

struct web_request {
  std::string method;
  std::string target;  // as sent
  std::string head;    // the request line and the header lines, as sent
  std::string body;    // the bytes its Content-Length announced

  // The value of the first header of that name (compared without case); empty when none.
  std::string header(std::string_view name) const;
};

// The body of an answer: bytes, a file read as it is sent, or the pieces a
// function makes one after another.
class web_body {
 public:
  // The next piece, or none at the end.
  using generator = std::function<std::optional<std::string>()>;

  web_body() = default;
  static web_body bytes(std::string bytes);
  // The file's size is taken now; a file that shrinks later ends the body early.
  static web_body file(std::filesystem::path path);
  // `length`, when known up front, is announced as Content-Length.
  static web_body generated(generator next, std::optional<std::uint64_t> length = std::nullopt);
  // Sent `chunk` bytes at a time with `pause` in between: a slow server.
  web_body paced(std::size_t chunk, std::chrono::milliseconds pause) &&;

  std::optional<std::uint64_t> length() const { return length_; }

 private:
  friend struct web_body_sender;
  std::string bytes_;
  std::filesystem::path file_;
  generator next_;
  std::optional<std::uint64_t> length_ = 0;
  std::size_t chunk_ = 256 * 1024;
  std::chrono::milliseconds pause_{0};
};

// What a handler answers: the head (status line, header lines, blank line)
// and the body sent after it. A string converts to an answer written whole.
struct web_answer {
  web_answer(std::string whole) : head(std::move(whole)) {}  // NOLINT: a handler returns its text as it is
  web_answer(const char* whole) : head(whole) {}             // NOLINT
  web_answer(std::string head_, web_body body_) : head(std::move(head_)), body(std::move(body_)) {}

  std::string head;
  web_body body;
};

class loopback_web_server {
 public:
  enum class scheme { http, https };
  using handler = std::function<web_answer(const web_request&)>;

  loopback_web_server(scheme kind, handler answer);
  ~loopback_web_server();
  loopback_web_server(const loopback_web_server&) = delete;
  loopback_web_server& operator=(const loopback_web_server&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  // The PEM file of the certificate (https only): trust it as a CA bundle.
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

  std::vector<web_request> requests() const;
  // Connections accepted so far, whether or not a request came on them.
  std::size_t connections() const { return connections_.load(); }

  using header_list = std::vector<std::pair<std::string, std::string>>;
  // A whole answer with Content-Length and "Connection: close".
  static std::string answer(int status, std::string_view content_type, std::string_view body,
                            const header_list& headers = {});
  // The same with a body sent a piece at a time; Content-Length only when the body's length is known.
  static web_answer answer(int status, std::string_view content_type, web_body body, const header_list& headers = {});
  // An answer of `status` (301, 302, 303, 307 or 308) that sends the client to `location`.
  static std::string redirect(int status, std::string_view location);

 private:
  struct tls;
  void accept_loop();
  void serve(int fd);
  void stop();

  scheme kind_;
  handler answer_;
  std::unique_ptr<tls> tls_;
  std::filesystem::path folder_;
  std::filesystem::path ca_bundle_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<web_request> requests_;
  std::vector<std::thread> threads_;
  std::set<int> open_fds_;
};

}  // namespace support::testing
