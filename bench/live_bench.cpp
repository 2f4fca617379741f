// Live recognition beside batch transcription, on the batch recognizer's
// fixture set with the real widths of the prediction and joint networks:
//   BM_LiveTenMinutes/preset   ten minutes of 48 kHz stereo capture buffers
//                              (100 ms each) through a sliding-window
//                              recognizer, then finish(); "own_share" is the
//                              share of the time outside the batch
//                              recognizer (conversion, buffering, windows,
//                              updates, transcript state; goal: below 0.05);
//                              "vs_batch" the total against BM_BatchTenMinutes
//                              (about 1.36 expected with short-left-context:
//                              15 s decoded per 11 s advanced)
//   BM_BatchTenMinutes         the same ten minutes transcribed at once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "AsrFixture.hpp"
#include "BenchMain.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"

namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using namespace vocalith;

namespace {

// Both benchmarks divide by this length, and the fixture derives its sample count from it: 600 s
// at 16 kHz is 9,600,000 samples.
constexpr double kSeconds = 600.0;

// Both audio members carry the same signal, so the batch and live timings describe the same
// speech. The live path additionally has to convert rate and channels.
struct Fixture {
  fs::path root;
  AsrModels models;
  std::vector<float> samples;            // 16 kHz mono
  std::vector<AudioPcmBuffer> captured;  // 48 kHz stereo float, 100 ms each
};

// Built once, on the first call, and then shared read-only by both benchmarks. The process ID in
// the folder name keeps concurrent runs apart, and clearing the folder first removes leftovers
// from an earlier process with the same ID.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.root = fs::temp_directory_path() / ("vocalith-live-bench-" + std::to_string(::getpid()));
    fs::remove_all(f.root);
    const fs::path family = f.root / "models" / "parakeet-tdt-0.6b-v3";
    fx::Options options;
    options.realisticNetworks = true;
    fx::writeModelSet(family, options);
    f.models = AsrModels::load(family, AsrModels::defaultConfiguration(), AsrModelVersion::v3);
    const auto total = static_cast<std::int64_t>(kSeconds * 16000);
    f.samples = fx::speak(fx::words(static_cast<std::size_t>(kSeconds / 0.48) - 10), 2, total).samples;
    // Fixes the length at exactly the requested total, cutting or zero-padding whatever the speech
    // generator returned.
    f.samples.resize(static_cast<std::size_t>(total));
    const AudioFormat format = *AudioFormat::standard(48000, 2);
    // Each step takes 1,600 samples at 16 kHz, which is 100 ms or 4,800 frames at 48 kHz, so ten
    // minutes gives 6,000 buffers.
    for (std::size_t at = 0; at < f.samples.size(); at += 1600) {
      AudioPcmBuffer buffer(format, 4800);
      buffer.setFrameLength(4800);
      for (std::uint32_t i = 0; i < 4800; ++i) {
        // Upsamples by holding each sample for three frames: frames 0, 1 and 2 read sample at,
        // frame 3 reads at + 1. The clamp would repeat the last sample if the total were not a
        // multiple of 1,600.
        const float v = f.samples[std::min(f.samples.size() - 1, at + i / 3)];
        buffer.floatChannelData(0)[i] = v;
        buffer.floatChannelData(1)[i] = v;
      }
      f.captured.push_back(std::move(buffer));
    }
    return f;
  }();
  return f;
}

// Carries the mean batch time over to the live benchmark. It stays 0 until the batch benchmark has
// run.
double& batchSeconds() {
  static double seconds = 0;
  return seconds;
}

void BM_BatchTenMinutes(benchmark::State& state) {
  AsrManager manager;
  manager.initialize(fixture().models);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manager.transcribe(fixture().samples, AudioSource::microphone));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  batchSeconds() = total / static_cast<double>(state.iterations());
  // Seconds of audio handled per second of work: a 20 s pass gives 30.
  state.counters["rtfx"] = kSeconds / batchSeconds();
}

void BM_LiveTenMinutes(benchmark::State& state) {
  const SlidingWindowAsrConfig config =
      state.range(0) == 0 ? SlidingWindowAsrConfig::defaultConfig() : SlidingWindowAsrConfig::shortLeftContext();
  double total = 0, own = 0;
  for (auto _ : state) {
    // Each iteration needs a fresh manager because finish() ends the stream. Creation and start
    // come before the clock is read, so the counters leave them out.
    auto manager = SlidingWindowAsrManager::create(config);
    manager->start(fixture().models, AudioSource::microphone);
    const auto start = std::chrono::steady_clock::now();
    for (const AudioPcmBuffer& buffer : fixture().captured) manager->streamAudio(buffer);
    benchmark::DoNotOptimize(manager->finish());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    // Read after finish(), so the recognition done while flushing the last audio is subtracted
    // too.
    own += seconds - manager->recognitionSeconds();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rtfx"] = kSeconds * iterations / total;
  state.counters["own_share"] = own / total;
  // Left out when a filter skipped the batch benchmark, which also avoids dividing by zero.
  if (batchSeconds() > 0) state.counters["vs_batch"] = total / iterations / batchSeconds();
}

}  // namespace

// Registered ahead of the live benchmark so that its mean is ready for "vs_batch".
BENCHMARK(BM_BatchTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LiveTenMinutes)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("short_left_context")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(fixture().root, ignored);
  return 0;
}
