// The recorder's and the handle monitor's work per block at 48 kHz stereo,
// through the scripted capture backend: block assembly, resampling to
// 16 kHz mono, the sample buffer and its locks (recorder, 4096 frames); the
// level, the resampler and the edge detector (monitor, 2048 frames). Goal:
// under 1% of one core per second of audio (the counter core_share,
// 0.01 = 1%).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "BenchMain.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"
#include "murmelo/platform/testing/FakeCaptureBackend.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "unilog/Log.hpp"

namespace {

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;

constexpr double kRate = 48000;

struct QuietLog {
  QuietLog() {
    config.directory = std::filesystem::temp_directory_path() / ("capture-bench-" + std::to_string(::getpid()));
    config.journal = false;
    unilog::configure(config);
  }
  ~QuietLog() { std::filesystem::remove_all(config.directory); }
  unilog::Config config;
};

void setCoreShare(benchmark::State& state, std::size_t blockFrames) {
  state.counters["core_share"] = benchmark::Counter(
      double(blockFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RecorderBlock(benchmark::State& state) {
  QuietLog log;
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue(clock);
  murmelo::testing::MemoryUserDefaults defaults(queue);
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->sources = FakeCaptureBackend::desktopSources();
  defaults.set(defaults_keys::kSelectedDeviceUID, std::string("usb_audio_device"));
  CaptureAudioRecorder recorder(backend, defaults, queue, clock);
  const auto block = sineFrames(kRate, 2, CaptureAudioRecorder::kBlockFrames / kRate, 440, 0.3f);
  recorder.startAndWait();
  std::size_t blocks = 0;
  for (auto _ : state) {
    backend->stream()->feed(block);
    clock.advance(std::chrono::microseconds(85333));
    // A new recording every minute of audio keeps the buffer's size real.
    if (++blocks % 700 == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(recorder.stop());
      recorder.startAndWait();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(recorder.stop());
  setCoreShare(state, CaptureAudioRecorder::kBlockFrames);
}
BENCHMARK(BM_RecorderBlock)->Unit(benchmark::kMicrosecond);

void BM_HandleMonitorBlock(benchmark::State& state) {
  QuietLog log;
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue(clock);
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->sources = FakeCaptureBackend::desktopSources();
  CaptureHandleTriggerMonitor monitor(backend, queue, clock);
  std::size_t events = 0;
  monitor.startAndWait(
      kHandleAdapterInputName, [&](HandleTriggerEvent) { ++events; }, [](AudioRecorderError) {});
  const auto quiet = silenceFrames(kRate, 2, CaptureHandleTriggerMonitor::kBlockFrames / kRate);
  const auto loud = sineFrames(kRate, 2, CaptureHandleTriggerMonitor::kBlockFrames / kRate, 440, 0.3f);
  std::size_t block = 0;
  for (auto _ : state) {
    // Two seconds squeezed, two released, over and over.
    backend->stream()->feed((block++ / 47) % 2 == 0 ? quiet : loud);
    clock.advance(std::chrono::microseconds(42667));
  }
  monitor.stop();
  state.counters["events"] = double(events);
  setCoreShare(state, CaptureHandleTriggerMonitor::kBlockFrames);
}
BENCHMARK(BM_HandleMonitorBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
