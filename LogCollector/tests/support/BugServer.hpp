// The loopback bug-report service of the tests (bug_server.py), run with a
// python3 that has the python3-multipart module, and a client of its
// control requests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace logcollector::testing {

struct RecordedPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> contentType;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<RecordedPart> parts;
  std::string parseError;  // empty when the body parsed as multipart/form-data
  std::string raw;         // the body as received

  const RecordedPart* part(const std::string& name) const;  // the first of that name
  std::optional<std::string> header(const std::string& name) const;
};

class BugServer {
 public:
  // The server of this test program, started on first use; null when it
  // cannot run, with the reason in `whyNot`.
  static BugServer* shared(std::string& whyNot);

  ~BugServer();
  BugServer(const BugServer&) = delete;
  BugServer& operator=(const BugServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

  // The reply to requests for `path` ("*": every path without its own).
  void setReply(int status, const std::string& body, const std::map<std::string, std::string>& headers = {},
                const std::string& path = "*");
  void reset();  // forgets requests and replies; the default is a 201 receipt
  std::vector<RecordedRequest> requests();
  // Waits until `count` requests are recorded (or the deadline passes: ample
  // for an upload on a loaded machine, so only a request that never comes waits it out).
  std::vector<RecordedRequest> waitForRequests(std::size_t count,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  BugServer(int pid, int port) : pid_(pid), port_(port) {}
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  int pid_;
  int port_;
};

// A python3 that can import the multipart module, or nothing.
std::optional<std::string> pythonWithMultipart();

// A loopback port that nothing listens on.
int closedPort();

}  // namespace logcollector::testing
