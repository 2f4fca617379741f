// VadManager.processSamples on ten minutes of audio (espeak-ng speech with
// pauses) with the Silero network converted into the unified bundle
// (tools/vad-bundle), beside the same ONNX in onnxruntime-node under the same
// chunking and eight-step rule (tools/vad-bundle/silero_eight_step.js, one
// thread and all cores):
//   BM_VadManager         reports "rtfx" (audio seconds per second)
//   BM_OnnxRuntime/<n>    reports "rtfx" and "onnxruntime_over_mlrt" (its
//                         time over VadManager's; at least 1 is the goal)
// Goals: VadManager at least as fast as onnxruntime-node and at least 50×
// faster than real time. Without the peers the benchmarks say so and skip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "BenchMain.hpp"
#include "OnnxPeer.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/streaming/VadManager.hpp"

namespace fs = std::filesystem;
namespace peers = mlrt::peers;
using namespace vocalith;

namespace {

// Sets both the length of the audio and the numerator of each "rtfx": a run that takes 2 s gives
// 600 / 2 = 300.
constexpr double kSeconds = 600;

// What both benchmarks share. A non-empty error means that building stopped early: the manager is
// then null and the samples may be missing, so look at error before using either.
struct Setup {
  fs::path folder;
  std::vector<float> samples;
  std::unique_ptr<VadManager> manager;
  std::string error;
};

// Reads headerless 32-bit floats in the machine's own byte order. The loop ends at the first read
// that comes up short, so stray bytes at the end are dropped, and a file that cannot be opened
// gives an empty vector.
std::vector<float> readRaw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  return samples;
}

// Built once, on the first call, and kept in a static, so the benchmarks call it ahead of their
// timed loops. A missing tool is reported through error, not thrown, which lets each benchmark
// skip with the message. The folder is created before the first early return.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.folder = fs::temp_directory_path() / ("vocalith-vad-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.folder);
    if (s.error = peers::missingSilero(); !s.error.empty()) return s;
    std::string output;
    // The || stops at the first command that fails. sox turns the spoken WAV into raw 16 kHz mono
    // 32-bit floats, the layout readRaw expects.
    if (peers::run({"espeak-ng", "-w", (s.folder / "speech.wav").string(),
                    "Voice activity is measured on speech like this, with pauses between the sentences."},
                   &output) != 0 ||
        peers::run({"sox", (s.folder / "speech.wav").string(), "-r", "16000", "-c", "1", "-b", "32", "-e",
                    "floating-point", "-t", "raw", (s.folder / "speech.raw").string()},
                   &output) != 0) {
      s.error = "espeak-ng and sox are needed (scripts/setup installs them): " + output;
      return s;
    }
    // The phrase, then a second of silence, again and again for ten minutes.
    const std::vector<float> phrase = readRaw(s.folder / "speech.raw");
    const auto total = static_cast<std::size_t>(kSeconds * 16000);
    // Each round adds the phrase and 16,000 zeros. With a phrase of 5 s that is 96,000 samples a
    // round, so 100 rounds reach the total of 9,600,000. Other lengths overshoot, and the resize
    // after the loop cuts the excess.
    while (s.samples.size() < total) {
      s.samples.insert(s.samples.end(), phrase.begin(), phrase.end());
      s.samples.resize(s.samples.size() + 16000, 0.0f);
    }
    s.samples.resize(total);
    {
      // The same samples go to disk for the node script, so both engines work on identical audio.
      // The block closes the stream, which flushes the file.
      std::ofstream out(s.folder / "samples.f32", std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.samples.data()), static_cast<std::streamsize>(total * sizeof(float)));
    }
    // VadManager::load below receives only the root folder, so the folders and file name beneath
    // it have to stay as the manager looks them up.
    const fs::path bundle = s.folder / "Models" / "silero-vad" / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    if (peers::run({"/usr/bin/python3", std::string(VOCALITH_VAD_BUNDLE_TOOLS) + "/silero-unified",
                    peers::sileroModel().string(), bundle.string()},
                   &output) != 0) {
      s.error = "silero-unified failed: " + output;
      return s;
    }
    s.manager = VadManager::load(VadConfig{}, s.folder);
    return s;
  }();
  return s;
}

// Mean seconds per pass, left here by BM_VadManager for the ratio in BM_OnnxRuntime. It stays 0
// when that benchmark was filtered out or skipped, and the ratio is then not reported.
double vadManagerSeconds = 0;

void BM_VadManager(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.manager->processSamples(s.samples));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  vadManagerSeconds = total / static_cast<double>(state.iterations());
  state.counters["rtfx"] = kSeconds / vadManagerSeconds;
}

void BM_OnnxRuntime(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // Two parents up from the model file, then into a sibling folder: a model at
  // peers/silero/model.onnx gives peers/onnxruntime/node_modules.
  const fs::path modules = peers::sileroModel().parent_path().parent_path() / "onnxruntime" / "node_modules";
  double seconds = 0;
  for (auto _ : state) {
    std::string output;
    if (peers::run({"env", "NODE_PATH=" + modules.string(), "node",
                    std::string(VOCALITH_VAD_BUNDLE_TOOLS) + "/silero_eight_step.js", "--model",
                    peers::sileroModel().string(), "--samples", (s.folder / "samples.f32").string(), "--threads",
                    std::to_string(state.range(0)), "--time", "1"},
                   &output) != 0) {
      state.SkipWithError(("onnxruntime-node failed: " + output).c_str());
      return;
    }
    // Parsing starts at the first brace, so lines printed ahead of the JSON do no harm. The time
    // is the script's own "ms" figure, not how long the child process ran.
    const double ms = nlohmann::json::parse(output.substr(output.find('{')))["ms"].get<double>();
    seconds += ms / 1000;
    state.SetIterationTime(ms / 1000);
  }
  seconds /= static_cast<double>(state.iterations());
  state.counters["rtfx"] = kSeconds / seconds;
  if (vadManagerSeconds > 0) state.counters["onnxruntime_over_mlrt"] = seconds / vadManagerSeconds;
}

}  // namespace

// Registered ahead of BM_OnnxRuntime because benchmarks run in order of registration and the
// second one needs the time stored by the first.
BENCHMARK(BM_VadManager)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// UseManualTime makes the library report what SetIterationTime was given; without it the start of
// the node process would count as well.
BENCHMARK(BM_OnnxRuntime)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Written out in place of the shared macro so that the scratch folder can be deleted once the
// benchmarks are done. The error_code overload keeps a failed deletion from throwing.
int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(setup().folder, ignored);
  return 0;
}
