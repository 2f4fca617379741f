// One ephemeral manager over many requests, as prompt mode keeps one per prompt group until the
// app quits: through the program's client, with mock-claude as a real agent child.
//
// Requests/pieces:1 has the agent echo each request's words in one piece ("echo"); pieces:250
// streams an answer in 250 text deltas ("many_lines"). After each request (and the clearing turn
// after it) the benchmark waits for the conversation file to be cut back to its opening line,
// and samples the file's size and the process's heap in use (mallinfo2) after the 100th and the
// 1,000th request. Goal: both flat from the 100th to the 1,000th request (heap_per_request, the
// heap's growth over those 900 requests divided by 900, under 10 bytes; file_growth 0), and no
// request's words left in the file (words_left 0).
//
// The heap is counted without the threads' caches of freed blocks, which mallinfo2 counts as in
// use and which fill up over a run whatever the program keeps: the program starts itself again
// with them off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0) unless GLIBC_TUNABLES is set.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "BenchMain.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"

namespace fs = std::filesystem;
namespace client = murmelo::garrul;

namespace {

constexpr int kRequests = 1000;
constexpr int kFirstSample = 100;

fs::path binDir() {
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return fs::path(self).parent_path();
}

double heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// The manager's conversation file, in the only store folder of `tmp`.
fs::path conversationFile(const fs::path& tmp) {
  for (const auto& folder : fs::directory_iterator(tmp)) {
    if (!folder.path().filename().string().starts_with("garrul-ephemeral-store-")) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) return file.path();
  }
  return {};
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the clearing turn after the last request to end: the file holds one line again.
bool waitForRestart(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = readAll(file);
    if (!text.empty() && text.find('\n') == text.size() - 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Requests(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const fs::path tmp = fs::temp_directory_path() / ("garrul-ephemeral-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("MOCK_CLAUDE_SCENARIO", pieces == 1 ? "echo" : "many_lines", 1);
  ::setenv("MOCK_CLAUDE_LINES", std::to_string(pieces).c_str(), 1);
  for (auto _ : state) {
    auto manager = client::EphemeralManager::create(client::ClaudeExecutable::path(binDir() / "mock-claude"));
    const fs::path file = conversationFile(tmp);
    double heapFirst = 0, fileFirst = 0, heapLast = 0, fileLast = 0;
    bool wordsLeft = false;
    for (int i = 1; i <= kRequests; ++i) {
      auto stream = manager->send("the words dictated for request " + std::to_string(i));
      while (stream.next()) {
      }
      if (i != kFirstSample && i != kRequests) continue;
      if (!waitForRestart(file)) {
        state.SkipWithError("the conversation file was not cut back after a request");
        break;
      }
      const double heap = heapInUse();
      const auto size = static_cast<double>(fs::file_size(file));
      (i == kFirstSample ? heapFirst : heapLast) = heap;
      (i == kFirstSample ? fileFirst : fileLast) = size;
      wordsLeft = wordsLeft || readAll(file).find("words dictated") != std::string::npos;
    }
    state.counters["file_at_100"] = fileFirst;
    state.counters["file_growth"] = fileLast - fileFirst;
    state.counters["heap_at_100"] = heapFirst;
    state.counters["heap_per_request"] = (heapLast - heapFirst) / (kRequests - kFirstSample);
    state.counters["words_left"] = wordsLeft ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace

BENCHMARK(Requests)->ArgName("pieces")->Arg(1)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  if (!std::getenv("GLIBC_TUNABLES")) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    ::execv("/proc/self/exe", argv);
  }
  ::murmelo::bench::initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
