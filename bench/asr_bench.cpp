// The batch recognizer on fixture model sets (tools/asr-fixture):
//   BM_OneWindow      one 15 s window through preprocessor, encoder and decoder
//   BM_DecoderLoop    the token-and-duration decoder over one window's encoder output
//   BM_SixtySecondFile a 60 s WAV file (disk-backed, chunked) on a set with the
//                     real widths of the prediction and joint networks (LSTM
//                     640, encoder output 1024, 8,193 tokens) and a small encoder
// Each reports "rtfx" (audio seconds per second) and "outside_share", the
// share of the time spent outside model predictions: the code around the
// models. Goal for BM_SixtySecondFile: outside_share below 0.05.
// At the models' real size, on the full-size stand-in of the v3 set
// (tools/asr-fixture/FullSizeStandIn.hpp, written on first use into
// $MURMELO_BENCH_CACHE or ~/.cache/murmelo-bench, about 4 GB):
//   BM_RealSize/seconds:S/threads:N  S seconds of audio transcribed from
//       samples on N threads: "s_per_audio_s" (time per second of audio),
//       "outside_share", "text_after_s" (from the end of the audio, all of
//       it at hand, to the text), "peak_rss_mb" (this process's peak: filter
//       one benchmark alone to read its own) and "stored_weights_mb"
//   BM_RealSizeEncoder/<runtime>/threads:N  the encoder alone on one window
//       in the runtime and in onnxruntime (its ONNX twin, same weights),
//       each timed after a warm-up prediction; onnxruntime's reports
//       "onnxruntime_over_mlrt" and its "peak_rss_mb"
// For example: asr_bench --benchmark_filter='RealSize/seconds:5/threads:8'.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "AsrFixture.hpp"
#include "BenchMain.hpp"
#include "FullSizeStandIn.hpp"
#include "Npy.hpp"
#include "OnnxPeer.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "mlrt/Threads.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/TdtDecoderState.hpp"
#include "vocalith/asr/TdtDecoderV3.hpp"
#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using namespace vocalith;

namespace {

struct FixtureSet {
  fs::path root;
  AsrModels models;
};

fs::path benchFolder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("vocalith-asr-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  return folder;
}

const FixtureSet& fixtureSet(bool realistic) {
  static const auto make = [](bool wide) {
    FixtureSet set;
    set.root = benchFolder(wide ? "wide" : "small");
    const fs::path family = set.root / "models" / "parakeet-tdt-0.6b-v3";
    fx::Options options;
    options.realisticNetworks = wide;
    fx::writeModelSet(family, options);
    set.models = AsrModels::load(family, AsrModels::defaultConfiguration(), AsrModelVersion::v3);
    return set;
  };
  static const FixtureSet small = make(false);
  static const FixtureSet wide = make(true);
  return realistic ? wide : small;
}

// Runs `body` once per iteration with the prediction counters on and
// reports the real-time factor and the share of time outside predictions.
template <typename Body>
void measure(benchmark::State& state, double audioSeconds, Body&& body) {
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
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rtfx"] = audioSeconds * iterations / total;
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["predictions_per_run"] = static_cast<double>(mlrt::profiling::predictionCalls());
}

void BM_OneWindow(benchmark::State& state) {
  AsrManager manager;
  manager.initialize(fixtureSet(false).models);
  const fx::Utterance u = fx::speak(fx::words(30), 2, 240000);
  measure(state, 15.0, [&] { benchmark::DoNotOptimize(manager.transcribe(u.samples, AudioSource::microphone)); });
}

void BM_DecoderLoop(benchmark::State& state) {
  const AsrModels& models = fixtureSet(state.range(0) != 0).models;
  // One window's encoder output, made once by the fixture's front end.
  AsrManager manager;
  manager.initialize(models);
  const fx::Utterance u = fx::speak(fx::words(30), 2, 240000);
  const mlrt::FeatureProviderPtr input = manager.preparePreprocessorInput(u.samples);
  const mlrt::FeatureProviderPtr features = models.preprocessor->prediction(*input);
  const mlrt::FeatureProviderPtr encoded =
      models.encoder->prediction(*AsrManager::makeEncoderInput(*models.encoder, features, input));
  const mlrt::MultiArrayPtr encoderOutput = encoded->multiArray("encoder");
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  TdtDecoderState decoderState(2);
  measure(state, 15.0, [&] {
    decoderState.reset();
    benchmark::DoNotOptimize(
        decoder.decodeWithTimings(encoderOutput, 188, 188, *models.decoder, *models.joint, decoderState, 0, true, 0));
  });
}

void BM_SixtySecondFile(benchmark::State& state) {
  AsrManager manager;
  manager.initialize(fixtureSet(true).models);
  const fs::path file = benchFolder("audio") / "sixty.wav";
  fs::create_directories(file.parent_path());
  const fx::Utterance u = fx::speak(fx::words(120), 2, 960000);
  fx::writeWav(file, u.samples);
  measure(state, 60.0, [&] { benchmark::DoNotOptimize(manager.transcribe(file, AudioSource::system)); });
  fs::remove_all(file.parent_path());
}

// The full-size stand-in, written or found in the cache folder, and loaded.
struct RealSize {
  fx::StandIn files;
  std::optional<AsrModels> models;
  std::string error;
};

RealSize& realSize() {
  static RealSize set = [] {
    RealSize r;
    try {
      r.files = fx::writeFullSizeStandIn(fx::standInCacheFolder());
      r.models = AsrModels::load(r.files.models, AsrModels::defaultConfiguration(), AsrModelVersion::v3);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  }();
  return set;
}

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RealSize(benchmark::State& state) {
  RealSize& set = realSize();
  if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
  const double seconds = static_cast<double>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int before = mlrt::threadCount();
  mlrt::setThreadCount(threads);
  AsrManager manager;
  manager.initialize(*set.models);
  const fx::Utterance u = fx::speak(fx::words(static_cast<std::size_t>(2 * seconds)), 2,
                                    static_cast<std::int64_t>(seconds * fx::kSampleRate));
  std::vector<float> samples(u.samples.begin(), u.samples.begin() + static_cast<std::ptrdiff_t>(seconds * 16000));
  double total = 0, predictions = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manager.transcribe(samples, AudioSource::microphone));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
  }
  mlrt::setThreadCount(before);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["s_per_audio_s"] = total / runs / seconds;
  state.counters["text_after_s"] = total / runs;
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["peak_rss_mb"] = peakRssMb();
  state.counters["stored_weights_mb"] = static_cast<double>(set.files.storedWeightBytes) / 1e6;
}

std::map<int, double>& encoderSeconds() {
  static std::map<int, double> seconds;
  return seconds;
}

void BM_RealSizeEncoderMlrt(benchmark::State& state) {
  RealSize& set = realSize();
  if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
  const int threads = static_cast<int>(state.range(0));
  const int before = mlrt::threadCount();
  mlrt::setThreadCount(threads);
  const mlrt::DictionaryFeatureProvider input(
      {{"mel", mlrt::FeatureValue(mlrt::npy::read(set.files.encoderInputs / "mel.npy"))},
       {"mel_length", mlrt::FeatureValue(mlrt::npy::read(set.files.encoderInputs / "mel_length.npy"))}});
  // Untimed, as onnxruntime's side is timed after its warm-up runs: the first
  // prediction on a thread count sizes the scratch blocks the later ones reuse.
  benchmark::DoNotOptimize(set.models->encoder->prediction(input));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(set.models->encoder->prediction(input));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  mlrt::setThreadCount(before);
  encoderSeconds()[threads] = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = peakRssMb();
}

void BM_RealSizeEncoderOnnxruntime(benchmark::State& state) {
  RealSize& set = realSize();
  if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
  if (const std::string missing = mlrt::peers::missingOnnxPeers(); !missing.empty())
    return state.SkipWithError(missing.c_str());
  const int threads = static_cast<int>(state.range(0));
  mlrt::peers::OnnxRun run;
  run.threads = threads;
  run.inputs = {{"mel", set.files.encoderInputs / "mel.npy"},
                {"mel_length", set.files.encoderInputs / "mel_length.npy"}};
  double seconds = 0, rss = 0;
  try {
    seconds = mlrt::peers::timeOnnx(set.files.encoderOnnx, run, 3, &rss) / 1000.0;
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["peak_rss_mb"] = rss;
  if (auto it = encoderSeconds().find(threads); it != encoderSeconds().end() && it->second > 0)
    state.counters["onnxruntime_over_mlrt"] = seconds / it->second;
}

void registerRealSize() {
  for (const int seconds : {5, 60})
    for (const int threads : {1, 8})
      benchmark::RegisterBenchmark(
          ("BM_RealSize/seconds:" + std::to_string(seconds) + "/threads:" + std::to_string(threads)).c_str(),
          BM_RealSize)
          ->Args({seconds, threads})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(seconds > 5 && threads == 1 ? 2 : 3);
  for (const int threads : {1, 8}) {
    benchmark::RegisterBenchmark(("BM_RealSizeEncoder/mlrt/threads:" + std::to_string(threads)).c_str(),
                                 BM_RealSizeEncoderMlrt)
        ->Arg(threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(threads == 1 ? 3 : 6);
    benchmark::RegisterBenchmark(("BM_RealSizeEncoder/onnxruntime/threads:" + std::to_string(threads)).c_str(),
                                 BM_RealSizeEncoderOnnxruntime)
        ->Arg(threads)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
}

}  // namespace

BENCHMARK(BM_OneWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderLoop)->Arg(0)->Arg(1)->ArgName("realistic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixtySecondFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  registerRealSize();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const bool wide : {false, true}) {
    std::error_code ignored;
    fs::remove_all(fixtureSet(wide).root, ignored);
  }
  return 0;
}
