// Log-mel features of 60 s of 16 kHz audio with the default front end, on
// one core: frames per second, the real-time factor and the share of time
// spent in the FFT. Goal: at least 500x real time.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "BenchMain.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace {

constexpr double kSeconds = 60.0;

std::vector<float> sixtySeconds() {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(static_cast<std::size_t>(kSeconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = noise(rng) + 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.07));
  }
  return x;
}

// Seconds for `frames` forward transforms of the front end's length, done the
// way the front end does them (a shared estimate plan on aligned buffers).
double fftSeconds(int frames) {
  constexpr int n = 512;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int i = 0; i < n; ++i) in[i] = dist(rng);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) fftwf_execute_dft_r2c(plan, in, out);
    benchmark::DoNotOptimize(out[0][0]);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  return best;
}

void BM_LogMel60s(benchmark::State& state) {
  const auto x = sixtySeconds();
  const vocalith::AudioMelSpectrogram mel;
  int frames = 0;
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = mel.compute(x);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    frames = result.frameCount;
    benchmark::DoNotOptimize(result.features.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["fft_share"] = fftSeconds(frames) / best;
}
BENCHMARK(BM_LogMel60s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogMel60sFrameMajor(benchmark::State& state) {
  const auto x = sixtySeconds();
  const vocalith::AudioMelSpectrogram mel;
  for (auto _ : state) {
    const auto result = mel.computeFrameMajor(x);
    benchmark::DoNotOptimize(result.features.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMel60sFrameMajor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

MURMELO_BENCHMARK_MAIN();
