// A web server on 127.0.0.1 for the tests of every HTTP client of the system,
// over plain http or over https. For https it makes a key and a self-signed
// certificate for 127.0.0.1 and localhost when it starts, and writes the
// certificate to a file that a client trusts as its CA bundle (for example
// through CURL_CA_BUNDLE), so no test needs a certificate of the machine.
//
// One request per connection: the head, then the body its Content-Length
// announces, then the handler's answer, then the connection closes. Every
// request is recorded before it is answered, and every connection is counted
// as it is accepted, so a test can tell that a server was never reached.
//
// The handler runs on the connection's own thread; the recording may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

class loopback_web_server {
 public:
  enum class scheme { http, https };
  // The raw answer: status line, header lines, blank line, body.
  using handler = std::function<std::string(const web_request&)>;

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

  // A whole answer with Content-Length and "Connection: close".
  static std::string answer(int status, std::string_view content_type, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});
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
