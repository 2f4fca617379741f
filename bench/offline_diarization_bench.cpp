// The offline diarizer's clustering beside its references, in one run:
//   BM_CentroidLinkage5000  centroidLinkageCluster on 5,000 unit vectors of
//                           256 values; "fastcluster_seconds" is
//                           python3-fastcluster's linkage_vector on the same
//                           data, "ratio" ours over theirs. Goal: at most 1.2.
//   BM_VBx                  VBx with N 10,000, D 128, K 20 and 20 iterations;
//                           "numpy_seconds" is the numpy transcription of the
//                           same equations (Vocalith/tests/offline_diarization),
//                           "ratio" ours over numpy's. Goal: at most 1.
//   BM_Offline30Minutes     the whole offline diarizer on 30 minutes of two
//                           voices through the fixture repository (windows of
//                           160,000 samples, 589 frames of 8 classes, a
//                           998 × 80 filter bank, 256-value embeddings,
//                           128-value rho; cheap model bodies).
//                           "outside_share_of_audio" is the time the run
//                           spends outside model predictions (both stage
//                           threads, clustering and reconstruction) over the
//                           recording's duration. Goal: below 0.005.
//                           "wall_over_stage_sum" is the run's wall time over
//                           the segmentation's plus the embedding stage's
//                           time. Goal: below 1 (the stages overlap).
// A missing python3 module skips the comparison with a message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BenchMain.hpp"
#include "OfflineDiarizationFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/offline_diarization/AHCClustering.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"
#include "vocalith/offline_diarization/VBxClustering.hpp"

namespace fs = std::filesystem;
using namespace vocalith;

namespace {

fs::path scratch() {
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / ("vocalith-offline-bench-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

void write(const fs::path& path, const std::vector<double>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
}

// The seconds a python run prints last; a negative value when it failed.
double pythonSeconds(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  double seconds = -1;
  while (std::fgets(line, sizeof line, pipe)) seconds = std::atof(line);
  return ::pclose(pipe) == 0 ? seconds : -1;
}

void BM_CentroidLinkage5000(benchmark::State& state) {
  constexpr std::size_t n = 5000, d = 256;
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  std::vector<double> points(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) s += (points[i * d + j] = normal(random)) * points[i * d + j];
    for (std::size_t j = 0; j < d; ++j) points[i * d + j] /= std::sqrt(s);
  }
  std::vector<double> out(4 * (n - 1));
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(centroidLinkageCluster(points.data(), n, d, out.data(), out.size()));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ours /= static_cast<double>(state.iterations());
  write(scratch() / "points.f64", points);
  const double theirs =
      pythonSeconds("-c \"import sys, time, numpy, fastcluster; x = numpy.fromfile(sys.argv[1], dtype='<f8').reshape(" +
                    std::to_string(n) + ", " + std::to_string(d) +
                    "); t = time.perf_counter(); fastcluster.linkage_vector(x, method='centroid'); "
                    "print(time.perf_counter() - t)\" " +
                    (scratch() / "points.f64").string());
  if (theirs <= 0) {
    state.SkipWithError("python3-fastcluster is missing (scripts/setup installs it)");
    return;
  }
  state.counters["fastcluster_seconds"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_CentroidLinkage5000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_VBx(benchmark::State& state) {
  constexpr std::int64_t n = 10000, d = 128, k = 20, iterations = 20;
  std::mt19937 random(6);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * d), psi(d, 1.0), gamma(n * k, 0.0);
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t j = 0; j < d; ++j) x[t * d + j] = normal(random) + (t % k == j % k ? 1.0 : 0.0);
    gamma[t * k + t % k] = 1.0;
  }
  for (double& p : psi) p = 0.5 + static_cast<double>(random() % 100) / 50.0;
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(VBxClustering::iterate(x, n, d, psi, gamma, k, iterations, 1e-300, 0.07, 0.8, 7.0));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ours /= static_cast<double>(state.iterations());
  write(scratch() / "x.f64", x);
  write(scratch() / "psi.f64", psi);
  write(scratch() / "gamma.f64", gamma);
  const double theirs =
      pythonSeconds(std::string(MURMELO_SOURCE_DIR) + "/Vocalith/tests/offline_diarization/vbx_reference.py " +
                    scratch().string() + " " + std::to_string(n) + " " + std::to_string(d) + " " + std::to_string(k) +
                    " " + std::to_string(iterations) + " 1e-300 0.07 0.8 7 --time");
  if (theirs <= 0) {
    state.SkipWithError("python3-numpy is missing (scripts/setup installs it)");
    return;
  }
  state.counters["numpy_seconds"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_VBx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace ofx = vocalith::offlinefixture;

void BM_Offline30Minutes(benchmark::State& state) {
  constexpr double kSeconds = 1800;
  const fs::path folder = scratch() / "speaker-diarization";
  ofx::writeRepository(folder);
  const auto load = [&](const char* name) { return mlrt::Model::load(folder / (std::string(name) + ".mlmodelc")); };
  OfflineDiarizerManager manager;
  manager.initialize(OfflineDiarizerModels(load("Segmentation"), load("FBank"), load("Embedding"), load("PldaRho"),
                                           OfflineDiarizerModels::loadPldaPsi(folder), 0));
  // Turns of 2 to 6 s, a pause now and then, and now and then both voices at once.
  std::vector<ofx::Turn> turns;
  std::mt19937 random(30);
  int voice = 0;
  for (double t = 0; t < kSeconds;) {
    const double length = 2.0 + static_cast<double>(random() % 41) / 10;
    turns.push_back({voice, t, std::min(kSeconds, t + length)});
    if (random() % 6 == 0) turns.push_back({1 - voice, t + length - 0.5, std::min(kSeconds, t + length)});
    t += length + (random() % 4 == 0 ? 1.5 : 0.0);
    voice = 1 - voice;
  }
  const ArrayAudioSampleSource source(ofx::speak(turns, kSeconds));

  double wall = 0, stages = 0, outside = 0;
  std::size_t segments = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    const DiarizationResult result = manager.process(source);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    const PipelineTimings& t = *result.timings();
    const double predictions = static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
    wall += seconds;
    stages += t.segmentationSeconds() + t.embeddingExtractionSeconds();
    // Both stage threads' time and everything after them, less the predictions made on either thread.
    outside += t.segmentationSeconds() + t.embeddingExtractionSeconds() + t.speakerClusteringSeconds() +
               t.postProcessingSeconds() - predictions;
    segments = result.segments().size();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["rtfx"] = kSeconds * runs / wall;
  state.counters["outside_seconds"] = outside / runs;
  state.counters["outside_share_of_audio"] = outside / runs / kSeconds;
  state.counters["wall_over_stage_sum"] = wall / stages;
  state.counters["segments_found"] = static_cast<double>(segments);
  state.counters["turns"] = static_cast<double>(turns.size());
}
BENCHMARK(BM_Offline30Minutes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  return 0;
}
