// A bug report with ten 50 MiB attachments sent to a loopback service that
// reads and discards the body, against `curl -F` with the same files in the
// same run. Goals: at most 1.5 times curl's time, and a peak resident size
// under 2.5 times the attachments' size (the attachments themselves are held
// in memory, as the form holds them).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.hpp"
#include "logcollector/BugUploader.hpp"

// Times the same multipart upload twice per iteration, once through BugUploader and once through a
// spawned curl, both against an in-process HTTP server on the loopback interface. The benchmark
// first builds the attachments in memory and writes identical copies to a temporary folder, since
// the uploader gets the bytes and curl gets file paths. The server runs on its own thread from
// construction to destruction, so it has to exist before its port goes into either target. Only
// the uploader's time becomes the benchmark's time; curl's is reported through counters.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using logcollector::AttachmentData;

constexpr int kFiles = 10;
constexpr std::size_t kFileBytes = 50u << 20;

// Accepts one connection at a time, reads the request, throws the body
// away and answers with a receipt.
class DiscardingServer {
 public:
  DiscardingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one at bind; getsockname writes it back
    // into addr.
    socklen_t length = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardingServer() {
    // Set before shutdown wakes the blocked accept, so the loop's next test sees it and ends.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      std::size_t headEnd = std::string::npos;
      while (headEnd == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        headEnd = head.find("\r\n\r\n");
      }
      if (headEnd != std::string::npos) {
        std::string lower = head.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t remaining = 0;
        if (const auto at = lower.find("content-length:"); at != std::string::npos) {
          // The 15 skips "content-length:"; stoull passes over leading spaces and stops at the
          // carriage return.
          remaining = std::stoull(lower.substr(at + 15));
        }
        // A client that sent this header may hold its body back until the interim reply arrives.
        if (lower.find("expect: 100-continue") != std::string::npos) {
          ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        }
        const std::size_t already = head.size() - headEnd - 4;
        // Body bytes that came with the headers are already counted: 1000 bytes read with headEnd
        // at 196 leave 800, so a length of 5000 becomes 4200. The min keeps the unsigned value
        // from wrapping below zero.
        remaining -= std::min(remaining, already);
        while (remaining > 0) {
          const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), remaining), 0);
          if (n <= 0) break;
          remaining -= static_cast<std::size_t>(n);
        }
        const std::string body = R"({"id":"bench","created_at":"2024-05-01T09:15:02.345Z"})";
        const std::string reply =
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double peakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is the process's high-water mark and leaves out the curl
  // child.
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

bool runCurl(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which must outlive the spawn; the list has to end in a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TenFiftyMiBAttachmentsAgainstCurl(benchmark::State& state) {
  DiscardingServer server;
  const fs::path dir = fs::temp_directory_path() / ("bug-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<AttachmentData> attachments;
  // The noproxy option keeps proxy settings in the environment from diverting the loopback
  // request.
  std::vector<std::string> curlArgs = {"curl", "-sS", "-o", "/dev/null", "--noproxy", "*"};
  for (int i = 0; i < kFiles; ++i) {
    AttachmentData file{"recording-" + std::to_string(i) + ".mov", "video/quicktime", logcollector::Bytes(kFileBytes)};
    // Adding i makes the files differ: byte 1 is 31 >> 3 = 3 in file 0 and 32 >> 3 = 4 in file 1.
    for (std::size_t b = 0; b < kFileBytes; ++b) file.bytes[b] = static_cast<std::uint8_t>((b * 31 + i) >> 3);
    const fs::path path = dir / file.filename;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.bytes.data()), kFileBytes);
    curlArgs.insert(curlArgs.end(), {"-F", "attachments=@" + path.string() + ";type=video/quicktime"});
    attachments.push_back(std::move(file));
  }
  curlArgs.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/v1/bugs");
  logcollector::Configuration config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  config.bundleId = "bench";
  const double attachmentBytes = static_cast<double>(kFiles) * kFileBytes;

  double ours = 0, curl = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    logcollector::BugUploader::upload(config, "bench", "ten large files", {}, attachments, {});
    const auto middle = std::chrono::steady_clock::now();
    if (!runCurl(curlArgs)) {
      state.SkipWithError("curl -F failed (is curl installed?)");
      // Leaves by break, not return, so the temporary folder is still removed below.
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    const double oursSeconds = std::chrono::duration<double>(middle - start).count();
    ours += oursSeconds;
    curl += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(oursSeconds);
  }
  fs::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl / n;
  // A ratio of summed times, not a mean of ratios: 3.0 s against 2.4 s gives 1.25.
  state.counters["vs_curl"] = ours / curl;
  state.counters["peak_rss_vs_attachments"] = peakResidentBytes() / attachmentBytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(attachmentBytes * n));
}
// Manual time makes the library use the value passed to SetIterationTime, which keeps curl's run
// out of the reported time.
BENCHMARK(BM_TenFiftyMiBAttachmentsAgainstCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
