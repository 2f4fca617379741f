// Speaker diarization on the fixture model set (Vocalith/tests/diarization-fixture),
// whose models take and give the published sizes ("audio" [1, 1, 160000] →
// "segments" [1, 589, 7]; "waveform" [3, 160000] and "mask" [3, 589] →
// "embedding" [3, 256]):
//   BM_Diarize10Minutes  ten minutes of two voices taking turns, 60 chunks
//   BM_Timeline1Hour     the diarizer timeline fed one hour of 4-slot frames
//                        (0.08 s each) in chunks of 6 finalized and 7 tentative rows
// BM_Diarize10Minutes reports "outside_share", the share of the time spent
// outside model predictions (input arrays, activity decoding, masks,
// assignment and segments), and the shares of three steps of its own:
// "masks_share" (the embedding masks of every chunk, timed again on the
// run's own segmentation output, as the embedding stage's timer includes
// them), "assignment_share" (the speaker clustering stage) and
// "segments_share" (what no stage timer covers: the segments of each chunk
// and the chunk loop), with "steps_share" their sum. Goal: masks, assignment
// and segments under 5% of the total, each and together.
// BM_Timeline1Hour reports "rtfx" (audio seconds per second). Goal: at least 10,000.
//
// The Sortformer diarizer on its fixture main model (the real inputs:
// "chunk" [1, 112, 128], "fifo" [1, 40, 512], "spkcache" [1, 188, 512]),
// with "encoder_layers" 0 (the tone-following model alone, a model call of
// well under a millisecond) and 1 (one residual feed-forward layer of the
// real encoder's width over all 242 rows it is given: about a fiftieth of
// the real encoder's products, so the shares it gives are upper bounds of
// the real model's):
//   BM_SortformerStream10Minutes  ten minutes of two voices fed in 0.1 s pieces
//   BM_SortformerCompression      one state update that compresses a full
//                                 speaker cache, beside one model call
// BM_SortformerStream10Minutes reports "outside_share": the share of the time
// spent outside model predictions (features, model inputs, state update with
// compression, timeline). Goal: under 10% with the encoder layer.
// "outside_ms_per_run" is that time itself, which depends less on how busy
// the machine's other cores are; "speakers_found" the speakers with finalized
// segments (2). BM_SortformerCompression reports
// "compression_per_model_call": its time over that of one model call.
//
// LS-EEND on its fixture step model (8 kHz, 345-value rows):
//   BM_LSEENDStreamingExtractor  ten minutes through the streaming feature
//                                extractor in 0.1 s pieces. Goal: "rtfx" at least 500.
//   BM_LSEENDStep                one model step with about 1 MB of state (the
//                                frame copy in, six state copies out), reporting
//                                "outside_share" of the time spent outside the
//                                prediction. Goal: under 10%.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "BenchMain.hpp"
#include "DiarizationFixture.hpp"
#include "LSEENDFixture.hpp"
#include "SortformerFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "vocalith/diarization/DiarizerManager.hpp"
#include "vocalith/diarization/DiarizerTimeline.hpp"
#include "vocalith/diarization/LSEENDFeatures.hpp"
#include "vocalith/diarization/LSEENDInferenceHelper.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"
#include "vocalith/diarization/SortformerModels.hpp"
#include "vocalith/diarization/SortformerStateUpdater.hpp"

namespace fs = std::filesystem;
namespace dfx = vocalith::diarfixture;
using namespace vocalith;

namespace {

const DiarizerModels& models() {
  static const DiarizerModels set = [] {
    const fs::path folder = fs::temp_directory_path() / ("vocalith-diar-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    dfx::writeModelSet(folder);
    DiarizerModels loaded =
        DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    fs::remove_all(folder);
    return loaded;
  }();
  return set;
}

void BM_Diarize10Minutes(benchmark::State& state) {
  constexpr double kSeconds = 600;
  // Turns of 2.5 to 4 s, and now and then both voices at once.
  std::vector<dfx::Turn> turns;
  std::mt19937 random(10);
  int voice = 0;
  for (double t = 0; t < kSeconds;) {
    const double length = 2.5 + static_cast<double>(random() % 16) / 10;
    turns.push_back({voice, t, std::min(kSeconds, t + length)});
    if (random() % 5 == 0) turns.push_back({1 - voice, t + length - 0.5, std::min(kSeconds, t + length)});
    voice = 1 - voice;
    t += length;
  }
  const std::vector<float> audio = dfx::speak(turns, kSeconds);
  DiarizerConfig config;
  config.debugMode = true;
  DiarizerManager manager(config);
  manager.initialize(models());

  // The segmentation output of the run's chunks (10 s each, no overlap), for timing the masks.
  std::vector<std::vector<SegmentationProcessor::FrameActivity>> activities;
  {
    std::vector<float> padded(DiarizerManager::modelWindowSamples);
    for (std::size_t start = 0; start < audio.size(); start += padded.size()) {
      std::fill(padded.begin(), padded.end(), 0.0f);
      std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), std::min(padded.size(), audio.size() - start),
                  padded.begin());
      activities.push_back(
          manager.segmentationProcessor()
              .speakerActivity(padded, *models().segmentationModel, DiarizerManager::modelWindowSamples)
              .activity.front());
    }
  }

  double total = 0, predictions = 0, masks = 0, assignment = 0, segments = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    const DiarizationResult result = manager.performCompleteDiarization(audio);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    total += seconds;
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
    const PipelineTimings& t = *result.timings();
    assignment += t.speakerClusteringSeconds();
    // What no stage timer covers: the segments of each chunk and the chunk loop.
    segments += seconds - t.segmentationSeconds() - t.embeddingExtractionSeconds() - t.speakerClusteringSeconds() -
                t.postProcessingSeconds();
    found = result.segments().size();

    const auto masksStart = std::chrono::steady_clock::now();
    for (const auto& activity : activities) benchmark::DoNotOptimize(DiarizerManager::embeddingMasks(activity));
    masks += std::chrono::duration<double>(std::chrono::steady_clock::now() - masksStart).count();
  }
  state.counters["rtfx"] = kSeconds * static_cast<double>(state.iterations()) / total;
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["masks_share"] = masks / total;
  state.counters["assignment_share"] = assignment / total;
  state.counters["segments_share"] = segments / total;
  state.counters["steps_share"] = (masks + assignment + segments) / total;
  state.counters["predictions_per_run"] = static_cast<double>(mlrt::profiling::predictionCalls());
  state.counters["segments_found"] = static_cast<double>(found);
  state.counters["chunks"] = static_cast<double>(activities.size());
}
BENCHMARK(BM_Diarize10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Timeline1Hour(benchmark::State& state) {
  constexpr std::int64_t kSlots = 4;
  constexpr std::int64_t kFrames = 45000;  // one hour of 0.08 s frames
  constexpr std::int64_t kChunk = 6;
  constexpr std::int64_t kTentative = 7;
  // Each slot speaks in runs of a few seconds; values scatter around the state.
  std::mt19937 random(60);
  std::vector<float> values(static_cast<std::size_t>((kFrames + kTentative) * kSlots));
  std::vector<bool> speaking(kSlots, false);
  for (std::int64_t f = 0; f < kFrames + kTentative; ++f) {
    for (std::int64_t s = 0; s < kSlots; ++s) {
      if (random() % 40 == 0) speaking[static_cast<std::size_t>(s)] = !speaking[static_cast<std::size_t>(s)];
      const float noise = static_cast<float>(random() % 1000) / 1000.0f * 0.4f;
      values[static_cast<std::size_t>(f * kSlots + s)] = speaking[static_cast<std::size_t>(s)] ? 0.6f + noise : noise;
    }
  }
  const auto config = DiarizerTimelineConfig::withFrames(kSlots, 0.08f, 0.5f, 0.5f, 1, 1, 2, 3, 1000);
  std::size_t finalized = 0;
  for (auto _ : state) {
    DiarizerTimeline timeline(config);
    finalized = 0;
    for (std::int64_t start = 0; start < kFrames; start += kChunk) {
      const auto at = values.begin() + start * kSlots;
      std::vector<float> rows(at, at + kChunk * kSlots);
      std::vector<float> tentative(at + kChunk * kSlots, at + (kChunk + kTentative) * kSlots);
      finalized += timeline.addChunk(std::move(rows), std::move(tentative)).finalizedSegments().size();
    }
    timeline.finalize();
    benchmark::DoNotOptimize(finalized);
  }
  state.counters["rtfx"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segments_reported"] = static_cast<double>(finalized);
}
BENCHMARK(BM_Timeline1Hour)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<SortformerModels> sortformerStore(int encoderLayers) {
  static std::map<int, std::shared_ptr<mlrt::Model>> models;
  auto& model = models[encoderLayers];
  if (!model) {
    const fs::path folder = fs::temp_directory_path() / ("vocalith-sortformer-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    vocalith::sortformerfixture::Options options;
    options.encoderLayers = encoderLayers;
    vocalith::sortformerfixture::writeMainModel(folder / "Sortformer_v2.1.mlmodelc", SortformerConfig::defaultPreset(),
                                                options);
    model = mlrt::Model::load(folder / "Sortformer_v2.1.mlmodelc");
    fs::remove_all(folder);
  }
  return std::make_shared<SortformerModels>(SortformerConfig::defaultPreset(), model, 0.0);
}

void BM_SortformerStream10Minutes(benchmark::State& state) {
  constexpr double kSeconds = 600;
  const int encoderLayers = static_cast<int>(state.range(0));
  const std::vector<float> audio = vocalith::sortformerfixture::speak(dfx::alternating(0, 2, 3.0, kSeconds), kSeconds);
  double total = 0, predictions = 0;
  std::int64_t speaking = 0;
  for (auto _ : state) {
    SortformerDiarizer diarizer;
    diarizer.initialize(sortformerStore(encoderLayers));
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      diarizer.processSamples(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)),
                              std::nullopt);
    }
    diarizer.finalizeStream();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
    speaking = 0;
    for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) {
      if (!speaker->finalizedSegments().empty()) ++speaking;
    }
  }
  state.counters["speakers_found"] = static_cast<double>(speaking);
  state.counters["rtfx"] = kSeconds * static_cast<double>(state.iterations()) / total;
  state.counters["outside_share"] = (total - predictions) / total;
  state.counters["outside_ms_per_run"] = (total - predictions) * 1e3 / static_cast<double>(state.iterations());
  state.counters["predictions_per_run"] = static_cast<double>(mlrt::profiling::predictionCalls());
}
BENCHMARK(BM_SortformerStream10Minutes)
    ->ArgName("encoder_layers")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SortformerCompression(benchmark::State& state) {
  const int encoderLayers = static_cast<int>(state.range(0));
  const SortformerConfig& config = SortformerConfig::defaultPreset();
  const SortformerStateUpdater updater(config);
  constexpr std::int64_t kD = SortformerConfig::preEncoderDims;
  constexpr std::int64_t kN = SortformerConfig::numSpeakers;
  // A full cache and queue: the update pops 31 frames and compresses 219 back to 188.
  SortformerStreamingState full(config);
  std::mt19937 random(4);
  const auto randomRows = [&](std::int64_t rows, std::int64_t width) {
    std::vector<float> v(static_cast<std::size_t>(rows * width));
    for (float& x : v) x = static_cast<float>(random() % 1000) / 1000.0f;
    return v;
  };
  full.spkcache = randomRows(188, kD);
  full.spkcacheLength = 188;
  full.spkcachePreds = randomRows(188, kN);
  full.fifo = randomRows(40, kD);
  full.fifoLength = 40;
  const std::vector<float> embeddings = randomRows(14, kD);
  const std::vector<float> predictions = randomRows(188 + 40 + 14, kN);

  const auto store = sortformerStore(encoderLayers);
  const std::vector<float> chunk = randomRows(112, 128);
  const auto callStart = std::chrono::steady_clock::now();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    benchmark::DoNotOptimize(store->runMainModel(chunk, 112, full.spkcache, 188, full.fifo, 40));
  }
  const double modelCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - callStart).count() / kCalls;

  double updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SortformerStreamingState s = full;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(updater.streamingUpdate(s, embeddings, predictions, 1, 7));
    updates += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["model_call_ms"] = modelCall * 1e3;
  state.counters["compression_per_model_call"] = updates / static_cast<double>(state.iterations()) / modelCall;
}
BENCHMARK(BM_SortformerCompression)->ArgName("encoder_layers")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LSEENDStreamingExtractor(benchmark::State& state) {
  constexpr double kSeconds = 600;
  const auto metadata = LSEENDModelMetadata::fromJson(vocalith::lseendfixture::metadataJson());
  const std::vector<float> audio = vocalith::lseendfixture::speak(dfx::alternating(0, 2, 3.0, kSeconds), kSeconds);
  std::int64_t rows = 0;
  for (auto _ : state) {
    LSEENDStreamingFeatureExtractor extractor(metadata);
    rows = 0;
    for (std::size_t at = 0; at < audio.size(); at += 800) {
      rows += extractor.push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(800, audio.size() - at)))
                  .rows();
    }
    rows += extractor.finish().rows();
  }
  state.counters["rtfx"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LSEENDStreamingExtractor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LSEENDStep(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("vocalith-lseend-bench-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  vocalith::lseendfixture::Options options;
  options.convDelay = 2;
  options.passThroughElements = 256 * 1024;  // 1 MB of state passed through every step
  vocalith::lseendfixture::writeVariant(folder, "DIHARD II/ls_eend_dih2_step", options);
  const LSEENDModelDescriptor descriptor{ModelNames::LSEEND::Variant::dihard2,
                                         folder / "DIHARD II" / "ls_eend_dih2_step.mlmodelc",
                                         folder / "DIHARD II" / "ls_eend_dih2_step.json"};
  const auto engine = LSEENDInferenceHelper::load(descriptor, mlrt::ComputeUnits::cpuOnly);
  std::vector<float> frame(345, 0.25f);
  LSEENDModelState modelState = engine->makeInitialState();
  double total = 0, predictions = 0;
  for (auto _ : state) {
    mlrt::profiling::reset();
    mlrt::profiling::setEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    auto [logits, next] = engine->predictStep(frame, modelState, 1.0f, 1.0f);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mlrt::profiling::setEnabled(false);
    predictions += static_cast<double>(mlrt::profiling::predictionNanoseconds()) * 1e-9;
    modelState = std::move(next);
    benchmark::DoNotOptimize(logits);
  }
  fs::remove_all(folder);
  state.counters["outside_share"] = (total - predictions) / total;
}
BENCHMARK(BM_LSEENDStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

MURMELO_BENCHMARK_MAIN();
