// The streaming recognizers on fixture bundles with the real input and
// cache sizes (end-of-utterance caches [17, 1, 70, 512] and a 512-wide
// encoder output; Nemotron caches [1, 24, 70, 1024] and [1, 24, 1024, 8], a
// 1024-wide encoder output, 1,025 joint outputs), one chunk of speech at a
// time through processChunk. The fixture encoders stand in for the real
// ones' work with one width × width product over the whole channel cache
// (about 0.6 and 3.5 GFLOP per chunk, below the real encoders'), so that the
// share below is measured against predictions of a realistic order:
//   BM_EouChunk/<ms>        the end-of-utterance engine (160, 320, 1280)
//   BM_NemotronChunk/<ms>   the Nemotron engine (560, 1120)
// Each reports "ms_per_chunk" and "outside_share": the share of the time
// spent outside model predictions (front end, array building, decoding
// loop, transcript). Goal: outside_share below 0.05.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "BenchMain.hpp"
#include "StreamingFixture.hpp"
#include "mlrt/Profiling.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

namespace fs = std::filesystem;
namespace fx = vocalith::streamingfixture;
using namespace vocalith;

namespace {

fs::path benchFolder() {
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / ("streaming-bench-" + std::to_string(::getpid()));
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// Words, one after another, for a chunk of `samples`.
std::vector<float> speech(std::int64_t samples) {
  std::vector<fx::Piece> pieces;
  const fx::Tone words[] = {fx::Tone::alpha, fx::Tone::bravo, fx::Tone::charlie, fx::Tone::delta};
  for (std::int64_t at = 0, k = 0; at < samples; at += 1280, ++k) pieces.push_back({words[k % 4], 1280});
  auto out = fx::render(pieces);
  out.resize(static_cast<std::size_t>(samples));
  return out;
}

// Runs `chunk` once per iteration with the prediction counters on.
template <typename Chunk>
void measure(benchmark::State& state, Chunk&& chunk) {
  double total = 0, predictions = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    chunk();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ms_per_chunk"] = total * 1000 / iterations;
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["outside_ms_per_chunk"] = (total - predictions) * 1000 / iterations;
  state.counters["predictions_per_chunk"] = static_cast<double>(mlrt::profiling::predictionCalls());
}

void BM_EouChunk(benchmark::State& state) {
  const StreamingChunkSize size = state.range(0) == 160   ? StreamingChunkSize::ms160
                                  : state.range(0) == 320 ? StreamingChunkSize::ms320
                                                          : StreamingChunkSize::ms1280;
  const fs::path folder = benchFolder() / ("eou-" + std::string(size.subPath()));
  if (!fs::exists(folder)) fx::writeEouBundle(folder, {.chunkSize = size, .realisticEncoder = true});
  StreamingEouAsrManager manager({}, size);
  manager.loadModels(folder);
  const std::vector<float> chunk = speech(size.chunkSamples());
  measure(state, [&] { manager.processChunk(chunk); });
  benchmark::DoNotOptimize(manager.finish());
}

void BM_NemotronChunk(benchmark::State& state) {
  const bool small = state.range(0) == 560;
  const fs::path folder = benchFolder() / (small ? "nemotron-560" : "nemotron-1120");
  if (!fs::exists(folder)) {
    fx::NemotronOptions options = small ? fx::nemotron560() : fx::NemotronOptions{};
    options.realisticEncoder = true;
    fx::writeNemotronBundle(folder, options);
  }
  StreamingNemotronAsrManager manager;
  manager.loadModels(folder);
  const std::vector<float> chunk = speech(manager.config().chunkSamples());
  measure(state, [&] { manager.processChunk(chunk); });
  benchmark::DoNotOptimize(manager.finish());
}

}  // namespace

BENCHMARK(BM_EouChunk)->Arg(160)->Arg(320)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NemotronChunk)->Arg(560)->Arg(1120)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(benchFolder(), ignored);
  return 0;
}
