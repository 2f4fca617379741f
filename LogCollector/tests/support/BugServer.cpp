/*
 * Runs the Python bug-report service as a child process and talks to it over loopback HTTP.
 * BugServer::shared forks the script once, learns its port from the first line it prints into a
 * pipe, and keeps the server until the program ends. setReply, reset and requests all go through
 * control, which makes one libcurl request and returns the reply's body. The data travels as JSON
 * with bodies in Base64, so arbitrary bytes survive. A test sets a reply, submits, then reads the
 * recorded requests, polling with waitForRequests if the sender runs on its own thread.
 */
#include "support/BugServer.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/Commands.hpp"

namespace logcollector::testing {
namespace {

const char* kScript = MURMELO_SOURCE_DIR "/LogCollector/tests/support/bug_server.py";

std::string base64Decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (const char c : in) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::string base64Encode(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes above 127 from being sign-extended into their
    // neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One or two bytes are left over: "A" becomes "QQ==" and "AB" becomes "QUI=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl may deliver a reply in several pieces, and it aborts the transfer if the returned
  // count differs from what it passed.
  return size * count;
}

}  // namespace

const RecordedPart* RecordedRequest::part(const std::string& name) const {
  for (const auto& p : parts) {
    // The pointer leads into this request's parts, so the request must outlive it.
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // The lookup is exact and the names are stored in lower case, so ask for "content-type", not
  // "Content-Type".
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> pythonWithMultipart() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    // Importing the module tests for what the server script needs; a python3 that merely exists is
    // not enough.
    auto result = runCommand({candidate, "-c", "import multipart.multipart"});
    if (result && result->exitCode == 0) return std::string(candidate);
  }
  return std::nullopt;
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // Port 0 in the bind made the kernel pick a free port. The socket never listened and is closed
  // again, so connections to the port are refused as long as no other program takes it.
  return ntohs(addr.sin_port);
}

BugServer* BugServer::shared(std::string& whyNot) {
  // Static like the server: the start is tried only once, and later callers must still learn why
  // it failed.
  static std::string reason;
  static std::unique_ptr<BugServer> server = [&]() -> std::unique_ptr<BugServer> {
    const auto python = pythonWithMultipart();
    if (!python) {
      reason = "no python3 with the multipart module (Debian package python3-multipart; scripts/setup installs it)";
      return nullptr;
    }
    int out[2];
    // Close-on-exec drops both pipe ends in the script; the copy that dup2 puts on its standard
    // output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      reason = "pipe failed";
      return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The server goes with the test program, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, in which case no signal would come; a
      // changed parent id reveals that.
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp(python->c_str(), python->c_str(), kScript, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // A minute: python's start on a loaded machine, and only a server that never starts waits it out.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // The write end is closed in this process, so a script that dies early ends the loop here at
      // once, not after the timeout.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const int port = std::atoi(line.c_str());
    if (pid < 0 || port <= 0) {
      // After a failed fork pid is -1, and kill with -1 would signal every process this user may
      // signal.
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      reason = "the loopback bug server did not start";
      return nullptr;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<BugServer>(new BugServer(pid, port));
  }();
  whyNot = reason;
  return server.get();
}

BugServer::~BugServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string BugServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string BugServer::control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string reply;
  const std::string address = url(path);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    // libcurl does not copy the body, which has to live until the transfer ends; the explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  // Only a failed transfer throws; an HTTP error status still returns its body.
  if (code != CURLE_OK) throw std::runtime_error(std::string("bug server control: ") + curl_easy_strerror(code));
  return reply;
}

void BugServer::setReply(int status, const std::string& body, const std::map<std::string, std::string>& headers,
                         const std::string& path) {
  nlohmann::json choice = {{"path", path}, {"status", status}, {"body_b64", base64Encode(body)}, {"headers", headers}};
  control("POST", "/_control/reply", choice.dump());
}

void BugServer::reset() { control("POST", "/_control/reset", ""); }

std::vector<RecordedRequest> BugServer::requests() {
  const auto json = nlohmann::json::parse(control("GET", "/_control/requests", ""));
  std::vector<RecordedRequest> out;
  for (const auto& r : json) {
    RecordedRequest request;
    request.method = r.at("method");
    request.path = r.at("path");
    for (const auto& [name, value] : r.at("headers").items()) request.headers[name] = value.get<std::string>();
    request.parseError = r.at("parse_error");
    request.raw = base64Decode(r.at("raw_b64"));
    for (const auto& p : r.at("parts")) {
      RecordedPart part;
      part.name = p.at("name");
      // A JSON null leaves the optional empty, which keeps a part without a file name apart from
      // one whose name is empty.
      if (!p.at("filename").is_null()) part.filename = p.at("filename").get<std::string>();
      if (!p.at("content_type").is_null()) part.contentType = p.at("content_type").get<std::string>();
      part.data = base64Decode(p.at("data_b64"));
      request.parts.push_back(std::move(part));
    }
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecordedRequest> BugServer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto seen = requests();
    // Returns whatever is there at the deadline, possibly fewer than count, so callers check the
    // size. The server is asked at least once, even with a deadline of zero.
    if (seen.size() >= count || std::chrono::steady_clock::now() >= until) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace logcollector::testing
