// The model hub's listing parser, reached the way downloads reach it: over
// HTTP from a hub on 127.0.0.1 that answers every listing request with the
// input. Listing either fails with the downloader's error or gives files
// whose paths stay inside the folder they are written to, each with the size
// its entry gives as a byte count, or -1 when the entry gives none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;
using vocalith::DownloadUtils;

namespace {

// A hub of one thread: one request per connection, each answered with the
// listing of the moment.
class ListingHub {
 public:
  ListingHub() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fault("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setListing(std::string_view body) {
    std::lock_guard lock(mutex_);
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
    response_ += body;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string response;
      {
        std::lock_guard lock(mutex_);
        response = response_;
      }
      for (std::size_t sent = 0; sent < response.size();) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string response_;
};

ListingHub& hub() {
  static ListingHub* instance = [] {
    auto* h = new ListingHub();  // serves until the process ends
    ::setenv("REGISTRY_URL", h->baseURL().c_str(), 1);
    return h;
  }();
  return *instance;
}

// A listed path, joined to a folder, stays inside it.
void staysInside(const DownloadUtils::RemoteFileList& files) {
  const fs::path folder = "/cache/repo";
  for (const auto& file : files) {
    const fs::path joined = (folder / file.path).lexically_normal();
    const auto [end, inside] = std::mismatch(folder.begin(), folder.end(), joined.begin(), joined.end());
    if (end != folder.end() || joined == folder) fault("a listed path leaves its folder", file.path);
  }
}

// Whether `entry` gives `size` as its byte count, or gives none and size is -1.
bool givesSize(const nlohmann::json& entry, std::int64_t size) {
  const auto it = entry.find("size");
  if (it == entry.end()) return size == -1;
  if (size < 0) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(size);
  if (it->is_number_integer()) return it->get<std::int64_t>() == size;
  if (it->is_number_float()) return it->get<double>() == static_cast<double>(size);
  return false;
}

// Every listed file has an entry of the listing (the hub answers every
// folder with the same body) that gives its size.
void sizesAreTheListings(const DownloadUtils::RemoteFileList& files, std::string_view body) {
  const nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
  for (const auto& file : files) {
    bool found = false;
    if (listing.is_array()) {
      for (const auto& entry : listing) {
        const auto path = entry.find("path");
        if (path != entry.end() && path->is_string() && *path == file.path && givesSize(entry, file.size)) {
          found = true;
          break;
        }
      }
    }
    if (!found)
      fault("a listed file's size is not its entry's byte count", file.path + " " + std::to_string(file.size));
  }
}

template <class F>
void list(F&& listing, std::string_view body) {
  DownloadUtils::RemoteFileList files;
  try {
    listing(files);
  } catch (const DownloadUtils::HuggingFaceDownloadError&) {
    return;
  } catch (const vocalith::NetworkError&) {
    return;
  }
  staysInside(files);
  sizesAreTheListings(files, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(murmelo::fuzz::text(data, size));
  hub().setListing(body);
  // Every file of a repository, and the filtered listing of a repository kept in a sub-folder.
  list([](auto& files) { DownloadUtils::listAllFiles("", vocalith::Repo::parakeet, files); }, body);
  list(
      [](auto& files) {
        const vocalith::Repo repo = vocalith::Repo::parakeetEou160;
        const std::string subPath(*repo.subPath());
        std::vector<std::string> prefixes;
        for (const auto& name : vocalith::ModelNames::requiredModels(repo))
          prefixes.push_back(subPath + "/" + name + "/");
        DownloadUtils::listRepoFiles(subPath, repo, subPath, prefixes, files);
      },
      body);
  return 0;
}
