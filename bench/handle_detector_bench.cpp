// The handle's detector per 2048-frame block at 48 kHz: the level of the
// block and the edge detection with its 682 converted samples, through
// squeezes and releases. Goal: under 0.1% of the block's 42.67 ms (the
// counter share_of_block, 0.001 = 0.1%).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "BenchMain.hpp"
#include "murmelo/handle/HandleEdgeDetector.hpp"
#include "unilog/Log.hpp"

namespace {

void BM_DetectorBlock(benchmark::State& state) {
  unilog::Config config;
  config.directory = std::filesystem::temp_directory_path() / ("handle-bench-" + std::to_string(::getpid()));
  config.journal = false;
  unilog::configure(config);

  using murmelo::HandleEdgeDetector;
  const double blockMs = HandleEdgeDetector::nominalBufferMilliseconds(48000);
  std::vector<float> quiet(2048), loud(2048);
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    quiet[i] = 0.0005f * std::sin(0.01f * static_cast<float>(i));
    loud[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  }
  const std::vector<float> converted(682, 0.01f);
  HandleEdgeDetector detector;
  detector.reset(0);
  double t = 0;
  std::size_t block = 0;
  for (auto _ : state) {
    // Two seconds squeezed, two released, over and over.
    const auto& input = (block++ / 47) % 2 == 0 ? quiet : loud;
    const auto level = HandleEdgeDetector::measure(input);
    benchmark::DoNotOptimize(detector.detectEdges(converted, level.peak, level.rms, t, blockMs));
    t += blockMs / 1000.0;
  }
  state.counters["share_of_block"] =
      benchmark::Counter(blockMs / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(config.directory);
}
BENCHMARK(BM_DetectorBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
