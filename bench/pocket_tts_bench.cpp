// PocketTTS around the models, on the fixture repository with the real
// shapes (six caches of [2, 1, 512, 16, 64], the Mimi state, a voice of 125
// rows):
//   BM_FrameOwnWork   a stream of 300 frames (three chunks that run to their
//                     frame limits); counters own_work_share: the time outside
//                     the four model predictions (inputs, the cache and Mimi
//                     state hand-over, noise, sample copies) as a share of the
//                     80 ms a frame lasts (goal: under 0.05); own_us_per_frame;
//                     heap_bytes_per_frame (operator new, everything but the
//                     runtime's value storage) and runtime_bytes_per_frame (the
//                     runtime's value storage, predictions included).
//   BM_TokenizerEncode  1 MB of English-like lines encoded line by line with a
//                     vocabulary trained by spm_train, and spm_encode on the
//                     same file; counters ours_s, spm_encode_s and ratio (goal:
//                     at most 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "BenchMain.hpp"
#include "PocketFixture.hpp"
#include "mlrt/Profiling.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using P = PocketTtsSynthesizer;

// Every operator new of the process, counted.
namespace {
std::atomic<std::uint64_t> heapBytes{0};
}
void* operator new(std::size_t size) {
  heapBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t colon = std::min(rest.find(':', start), rest.size());
    const fs::path candidate = fs::path(rest.substr(start, colon - start)) / name;
    if (fs::exists(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

struct Setup {
  fs::path root = fs::temp_directory_path() / ("pocket-tts-bench-" + std::to_string(::getpid()));
  fs::path repository = root / "vocalith" / "Models" / "pocket-tts";
  std::unique_ptr<PocketTtsModelStore> store;

  Setup() {
    fs::remove_all(root);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    pocketfixture::RepositoryOptions options;
    options.mimi = pocketfixture::MimiShapes::real;
    options.voiceRows = 125;
    options.steps.eosStep = 100000;  // every chunk runs to its frame limit
    pocketfixture::writeRepository(repository, options);
    store = std::make_unique<PocketTtsModelStore>();
    store->loadIfNeeded();
  }
  ~Setup() { fs::remove_all(root); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Three sentences of six words: 100 frames each (frame limit (6 + 2) × 12.5),
// 300 frames; the character tokenizer keeps every sentence a chunk of its own.
const std::string kText =
    "Seven ducks swim along the river. Eight geese fly over the hill. Nine owls watch the dark woods.";

void BM_FrameOwnWork(benchmark::State& state) {
  Setup& s = setup();
  mlrt::profiling::setEnabled(true);
  double own = 0;
  std::uint64_t frames = 0, heap = 0, runtime = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::resetAllocations();
    const std::uint64_t heapBefore = heapBytes.load();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t produced = 0;
    {
      const auto stream = P::withModelStore(*s.store, [&] { return P::synthesizeStreaming(kText, "alba", 1, 0.7f); });
      while (const auto frame = stream.next()) {
        benchmark::DoNotOptimize(frame->samples.data());
        ++produced;
      }
    }
    const double total = seconds(std::chrono::steady_clock::now() - start);
    own += total - static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
    frames += produced;
    heap += heapBytes.load() - heapBefore;
    runtime += mlrt::profiling::allocations().bytes;
  }
  mlrt::profiling::setEnabled(false);
  const double perFrame = own / static_cast<double>(frames);
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["own_us_per_frame"] = perFrame * 1e6;
  state.counters["own_work_share"] = perFrame / 0.080;
  state.counters["heap_bytes_per_frame"] = static_cast<double>(heap) / static_cast<double>(frames);
  state.counters["runtime_bytes_per_frame"] = static_cast<double>(runtime) / static_cast<double>(frames);
}
BENCHMARK(BM_FrameOwnWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- Tokenizer -------------------------------------------------------------------

struct TokenizerSetup {
  fs::path dir = fs::temp_directory_path() / ("pocket-tokenizer-bench-" + std::to_string(::getpid()));
  fs::path model = dir / "tokenizer.model";
  fs::path text = dir / "text.txt";
  std::vector<std::string> lines;
  std::unique_ptr<SentencePieceTokenizer> tokenizer;
  std::optional<fs::path> spmEncode = findProgram("spm_encode");

  TokenizerSetup() {
    fs::create_directories(dir);
    const auto train = findProgram("spm_train");
    if (!train) return;
    pocketfixture::trainTokenizer(*train, model);
    std::ifstream in(model, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    tokenizer = std::make_unique<SentencePieceTokenizer>(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // 1 MB of lines of words and made-up words.
    static const char* const words[] = {"the",     "weather", "today",  "is",     "good",  "and", "we",
                                        "will",    "go",      "out",    "to",     "see",   "the", "river",
                                        "morning", "voice",   "speech", "number", "people"};
    std::mt19937 random(5);
    std::size_t size = 0;
    std::ofstream out(text);
    while (size < (1u << 20)) {
      std::string line;
      const int count = 4 + static_cast<int>(random() % 12);
      for (int i = 0; i < count; ++i) {
        std::string word = words[random() % std::size(words)];
        if (random() % 6 == 0) word += static_cast<char>('a' + random() % 26);
        line += (i ? " " : "") + word;
      }
      line += ".";
      size += line.size() + 1;
      out << line << '\n';
      lines.push_back(std::move(line));
    }
  }
  ~TokenizerSetup() { fs::remove_all(dir); }
};

double runSpmEncode(const TokenizerSetup& t) {
  const std::string modelArg = "--model=" + t.model.string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(t.spmEncode->c_str(), "spm_encode", modelArg.c_str(), "--output_format=id", t.text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds(std::chrono::steady_clock::now() - start);
}

void BM_TokenizerEncode(benchmark::State& state) {
  static TokenizerSetup t;
  if (!t.tokenizer || !t.spmEncode) {
    state.SkipWithError("spm_train or spm_encode is not installed (scripts/setup installs sentencepiece)");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t ids = 0;
    for (const std::string& line : t.lines) ids += t.tokenizer->encode(line).size();
    benchmark::DoNotOptimize(ids);
    ours += seconds(std::chrono::steady_clock::now() - start);
    theirs += runSpmEncode(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["spm_encode_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_TokenizerEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

MURMELO_BENCHMARK_MAIN();
