// The batch recognizer on fixture model sets (tools/asr-fixture):
//   BM_OneWindow      one 15 s window through preprocessor, encoder and decoder
//   BM_DecoderLoop    the token-and-duration decoder over one window's encoder output
//   BM_SixtySecondFile a 60 s WAV file (disk-backed, chunked) on a set with the
//                     real widths of the prediction and joint networks (LSTM
//                     640, encoder output 1024, 8,193 tokens) and a small encoder
// Each reports "rtfx" (audio seconds per second) and "outside_share", the
// share of the time spent outside model predictions: the code around the
// models. Goal for BM_SixtySecondFile: outside_share below 0.05.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "AsrFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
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

}  // namespace

BENCHMARK(BM_OneWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderLoop)->Arg(0)->Arg(1)->ArgName("realistic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixtySecondFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const bool wide : {false, true}) {
    std::error_code ignored;
    fs::remove_all(fixtureSet(wide).root, ignored);
  }
  return 0;
}
