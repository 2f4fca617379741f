/*
 * Answers loopback HTTP requests from files under the root, or with a fault that a test has queued
 * for the path. The handler records the request, then asks takeFault for a fault; without one,
 * realAnswer maps the decoded path to a JSON listing, a file or a 404. The factories only fill in
 * a HubFault, and handle gives its fields their meaning. Test and connection threads share the
 * fault and request tables, so both are touched under mutex_, which is released before anything is
 * sent.
 */
#include "support/LoopbackHub.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace fs = std::filesystem;

namespace vocalith::testsupport {
namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Drops empty parts, so "/a//b/" gives a and b. The path "/" gives an empty list, so callers must
// check the size before indexing.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string joinFrom(const std::vector<std::string>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Compares whole parts, so "a..b" passes while ".." is refused. The path is decoded before it is
// split, so "%2e%2e" is caught as well.
bool safeRelative(const std::vector<std::string>& parts, size_t first) {
  for (size_t i = first; i < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == ".") return false;
  }
  return true;
}

}  // namespace

HubFault HubFault::withStatus(int status, std::string body, std::string contentType) {
  HubFault f;
  f.kind = Kind::status;
  f.status = status;
  f.body = body.empty() ? "error " + std::to_string(status) : std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

HubFault HubFault::htmlPage(int status, std::string leading) {
  HubFault f;
  // The body kind goes out as 200 whatever the status field says, so another status has to travel
  // as the status kind.
  f.kind = status == 200 ? Kind::body : Kind::status;
  f.status = status;
  f.body = leading +
           "<!DOCTYPE html>\n<html><head><title>Hub is busy</title></head>"
           "<body><h1>We are having trouble right now</h1><p>Please try again later.</p></body></html>\n";
  f.contentType = "text/html";
  return f;
}

HubFault HubFault::withBody(std::string body, std::string contentType) {
  HubFault f;
  f.kind = Kind::body;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

HubFault HubFault::truncatedAfter(std::size_t bytes) {
  HubFault f;
  f.kind = Kind::truncated;
  f.bytes = bytes;
  return f;
}

HubFault HubFault::slowBody(std::size_t bytesPerChunk, std::chrono::milliseconds delay) {
  HubFault f;
  f.kind = Kind::slow;
  f.bytes = std::max<std::size_t>(1, bytesPerChunk);
  f.delay = delay;
  return f;
}

HubFault HubFault::redirectTo(std::string location) {
  HubFault f;
  f.kind = Kind::redirect;
  f.status = 302;
  f.body = std::move(location);
  return f;
}

HubFault HubFault::unannouncedAfter(std::size_t bytes) {
  HubFault f;
  f.kind = Kind::unannounced;
  f.bytes = bytes;
  return f;
}

HubFault HubFault::endlessBody() {
  HubFault f;
  f.kind = Kind::endless;
  return f;
}

HubFault HubFault::rawStream(std::string first, std::string repeat, std::chrono::milliseconds delay) {
  HubFault f;
  f.kind = Kind::raw;
  f.body = std::move(first);
  f.repeat = std::move(repeat);
  f.delay = delay;
  return f;
}

HubFault HubFault::trickle(std::size_t bytes, std::chrono::milliseconds delay) {
  // With `bytes` at 0 the repeat string is empty, and the raw kind then sends the head and stays
  // silent.
  return rawStream("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(bytes, ' '), delay);
}

// Works on an rvalue so that it chains onto a factory, as in withStatus(503).times(2). A count of
// 0 makes a fault that is never chosen; a negative one never runs out.
HubFault HubFault::times(int count) && {
  remaining = count;
  return std::move(*this);
}

std::string LoopbackHub::percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only a percent sign followed by two hex digits: "a%20b" gives "a b", while "100%"
    // and "%zz" stay unchanged. The check also keeps stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string LoopbackHub::listingJSON(const fs::path& repositoryRoot, const std::string& folder) {
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(folder.empty() ? repositoryRoot : repositoryRoot / folder)) {
    entries.push_back(e);
  }
  // Directory iteration has no specified order; sorting by name keeps the listing repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::string out = "[";
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string path = folder.empty() ? name : folder + "/" + name;
    if (out.size() > 1) out += ",";
    if (e.is_directory()) {
      out += "{\"type\":\"directory\",\"oid\":\"0000\",\"size\":0,\"path\":" + jsonString(path) + "}";
    } else {
      out += "{\"type\":\"file\",\"oid\":\"0000\",\"size\":" + std::to_string(e.file_size()) +
             ",\"path\":" + jsonString(path) + "}";
    }
  }
  return out + "]";
}

LoopbackHub::LoopbackHub(fs::path root) : root_(std::move(root)) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](const TestHttpRequest& request, TestConnection& connection) { handle(request, connection); });
}

// Stopping waits for running handlers, which still use the mutex and the tables.
LoopbackHub::~LoopbackHub() { server_->stop(); }

void LoopbackHub::addFault(const std::string& path, HubFault fault) {
  std::lock_guard lock(mutex_);
  faults_[path].push_back(std::move(fault));
}

void LoopbackHub::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<HubRequest> LoopbackHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHub::requestCount(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HubRequest& r) { return r.path == path; }));
}

void LoopbackHub::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The first fault in insertion order that is not used up wins. With one limited by times(2) and
// then another, requests 1 and 2 get the first and the third gets the second; a fault at -1 hides
// those added after it. Returning a copy keeps an answer under way independent of clearFaults.
std::optional<HubFault> LoopbackHub::takeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  auto& list = it->second;
  for (auto f = list.begin(); f != list.end(); ++f) {
    if (f->remaining == 0) continue;
    HubFault chosen = *f;
    if (f->remaining > 0) --f->remaining;
    return chosen;
  }
  return std::nullopt;
}

LoopbackHub::Answer LoopbackHub::realAnswer(const std::string& path) const {
  const auto parts = splitPath(path);
  // /api/models/<owner>/<repo>/tree/main[/<folder>]
  if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree" && parts[5] == "main") {
    const fs::path repo = root_ / parts[2] / parts[3];
    const std::string folder = joinFrom(parts, 6);
    if (!safeRelative(parts, 6) || !fs::is_directory(folder.empty() ? repo : repo / folder)) {
      return {404, "application/json", TestBody::bytes("{\"error\":\"Entry not found\"}")};
    }
    return {200, "application/json", TestBody::bytes(listingJSON(repo, folder))};
  }
  // /<owner>/<repo>/resolve/main/<file>
  if (parts.size() >= 5 && parts[2] == "resolve" && parts[3] == "main" && safeRelative(parts, 4)) {
    const fs::path file = root_ / parts[0] / parts[1] / joinFrom(parts, 4);
    if (fs::is_regular_file(file)) return {200, "application/octet-stream", TestBody::file(file)};
  }
  return {404, "text/plain", TestBody::bytes("Entry not found")};
}

void LoopbackHub::handle(const TestHttpRequest& request, TestConnection& connection) {
  HubRequest record;
  record.target = request.target;
  // The query is cut before decoding, so an encoded "%3F" stays part of the path. Without a query,
  // find gives npos and substr keeps the whole target.
  record.path = percentDecode(request.target.substr(0, request.target.find('?')));
  record.authorization = request.header("Authorization");
  record.host = request.header("Host");
  {
    std::lock_guard lock(mutex_);
    // Recorded before answering, so a client that has its answer finds its request in the list.
    // The block ends the lock here because takeFault locks the same non-recursive mutex.
    requests_.push_back(record);
  }
  const auto fault = takeFault(record.path);
  if (!fault) {
    const Answer a = realAnswer(record.path);
    connection.sendResponse(a.status, a.contentType, a.body);
    return;
  }
  switch (fault->kind) {
    case HubFault::Kind::status: connection.sendResponse(fault->status, fault->contentType, fault->body); return;
    case HubFault::Kind::body: connection.sendResponse(200, fault->contentType, fault->body); return;
    case HubFault::Kind::redirect: connection.sendResponse(302, "text/plain", "", {{"Location", fault->body}}); return;
    case HubFault::Kind::unannounced: {
      const Answer a = realAnswer(record.path);
      // Without a length the close is the only end mark, so the client cannot tell a cut body from
      // a complete one. The status is 200 even when the real answer is a 404.
      if (connection.sendHead(200, a.contentType, std::nullopt)) connection.sendBody(a.body, fault->bytes);
      return;
    }
    case HubFault::Kind::endless: {
      if (!connection.sendHead(200, "application/octet-stream", std::nullopt)) return;
      const std::string chunk(64 * 1024, '[');
      while (!connection.stopping() && connection.send(chunk)) {
      }
      return;
    }
    case HubFault::Kind::raw: {
      if (!fault->body.empty() && !connection.send(fault->body)) return;
      if (fault->repeat.empty()) {
        // Holds the connection open in silence, in waits of 20 ms, until the server stops or the
        // client hangs up or sends more.
        while (connection.pause(std::chrono::milliseconds(20))) {
        }
        return;
      }
      while (connection.pause(fault->delay) && connection.send(fault->repeat)) {
      }
      return;
    }
    case HubFault::Kind::truncated:
    case HubFault::Kind::slow: {
      const Answer a = realAnswer(record.path);
      // Both kinds announce the full size. For a 1000-byte file and truncatedAfter(10), the client
      // is promised 1000 bytes and gets 10.
      if (!connection.sendHead(a.status, a.contentType, a.body.size())) return;
      if (fault->kind == HubFault::Kind::truncated) {
        connection.sendBody(a.body, fault->bytes);
      } else {
        connection.sendBody(a.body, TestConnection::kWhole, fault->bytes, fault->delay);
      }
      return;
    }
  }
}

}  // namespace vocalith::testsupport
