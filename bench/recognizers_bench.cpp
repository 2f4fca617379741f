// The further recognizers on fixture model sets (Vocalith/tests/recognizers-fixture):
//   BM_WhisperMel30s    the Qwen3 front end on 30 s of audio; "rtfx" is audio
//                       seconds per second (goal: at least 200)
//   BM_CtcJaWindow      one 15 s window of the Japanese CTC recognizer on models
//                       with the real input and output sizes (window 240,000,
//                       mel 80 × 1501, encoder 1024 × 188, logits 188 × 3073)
//                       and a CTC head of the real width (a 1024 → 3073
//                       projection of every frame);
//                       "outside_share" is the time outside model predictions
//                       (goal: below 0.05)
//   BM_Qwen3Tokens      greedy decoding on a one-layer decoder of the real widths
//                       with the real 151,936-token head; "outside_share" is the
//                       time per token outside the decoder's prediction (the
//                       embedding row, rotary positions, mask, argmax), goal
//                       below 0.05; "ms_per_token" the whole step
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "AsrFixture.hpp"
#include "BenchMain.hpp"
#include "RecognizerFixtures.hpp"
#include "mlrt/Profiling.hpp"
#include "vocalith/recognizers/CtcJaManager.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"
#include "vocalith/recognizers/WhisperMelSpectrogram.hpp"

namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
namespace rf = vocalith::recognizerfixture;
using namespace vocalith;

namespace {

fs::path benchFolder(const std::string& name) {
  const fs::path folder =
      fs::temp_directory_path() / ("vocalith-recognizers-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Removes the benchmark's folders when the program ends.
struct Cleanup {
  std::vector<fs::path> folders;
  ~Cleanup() {
    std::error_code ignored;
    for (const auto& f : folders) fs::remove_all(f, ignored);
  }
};
Cleanup& cleanup() {
  static Cleanup instance;
  return instance;
}

std::vector<float> speech(double seconds) {
  std::vector<fx::Word> words = fx::words(static_cast<std::size_t>(seconds * 2));
  auto samples = fx::speak(words, 2, static_cast<std::int64_t>(seconds * 16000)).samples;
  samples.resize(static_cast<std::size_t>(seconds * 16000));
  return samples;
}

// Runs `body` per iteration with the prediction counters on; reports the
// share of time outside predictions.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
  double total = 0, predictions = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
  }
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["outside_ms"] = (total - predictions) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["predictions_per_run"] = static_cast<double>(mlrt::profiling::predictionCalls());
}

void BM_WhisperMel30s(benchmark::State& state) {
  WhisperMelSpectrogram mel;
  const std::vector<float> samples = speech(30.0);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(mel.compute(samples));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rtfx"] = 30.0 * static_cast<double>(state.iterations()) / total;
}
BENCHMARK(BM_WhisperMel30s)->Unit(benchmark::kMillisecond);

void BM_CtcJaWindow(benchmark::State& state) {
  static const auto models = [] {
    const fs::path folder = benchFolder("ctc");
    cleanup().folders.push_back(folder);
    rf::CtcOptions options;
    options.fullHead = true;
    rf::writeCtcModelSet(folder / "parakeet-ctc-ja", rf::CtcLanguage::japanese, options);
    return CtcJaModels::load(folder / "parakeet-ctc-ja");
  }();
  CtcJaManager recognizer(models);
  const std::vector<float> samples = speech(15.0);
  measure(state, [&] { benchmark::DoNotOptimize(recognizer.transcribe(samples)); });
}
BENCHMARK(BM_CtcJaWindow)->Unit(benchmark::kMillisecond);

void BM_Qwen3Tokens(benchmark::State& state) {
  constexpr std::int64_t kTokens = 32;
  static const auto models = [] {
    const fs::path folder = benchFolder("qwen3");
    cleanup().folders.push_back(folder);
    rf::writeQwen3ModelFolder(folder);
    rf::writeQwen3RealisticDecoder(folder / "qwen3_asr_decoder_stateful.mlmodelc.new");
    fs::remove_all(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    fs::rename(folder / "qwen3_asr_decoder_stateful.mlmodelc.new", folder / "qwen3_asr_decoder_stateful.mlmodelc");
    return Qwen3AsrModels::load(folder, mlrt::ComputeUnits::cpuOnly);
  }();
  Qwen3AsrManager manager;
  manager.setModels(models);
  // No audio: a prompt of 15, then kTokens greedy steps (a decoder of
  // pattern weights never says it is done).
  const Qwen3AsrManager::MelSpectrogram none;
  double total = 0;
  measure(state, [&] {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manager.transcribe(none, std::nullopt, kTokens));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  state.counters["ms_per_token"] = total * 1000.0 / static_cast<double>(state.iterations() * kTokens);
}
BENCHMARK(BM_Qwen3Tokens)->Unit(benchmark::kMillisecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
