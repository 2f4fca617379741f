// Kokoro synthesis around the model, on fixture variants:
//   BM_PipelineOwnWork   a 2,000-character text through chunking, planning,
//                        voice embeddings, pooled arrays and noise, the chunk
//                        runs one at a time, assembly and WAV; counter
//                        own_work_share: the time outside the predictions as
//                        a share of the audio's duration (goal: under 0.05).
//                        The variants have the real input sizes (124 and 249
//                        tokens, "ref_s" of 256, noise of 120000 and 360000
//                        samples).
//   BM_ConcurrentChunks  eight chunks on a variant whose prediction is a fixed
//                        amount of work, run on 4 threads and then on one;
//                        counter concurrent_ratio (goal: at most 0.4).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "BenchMain.hpp"
#include "KokoroFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Threads.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using Variant = ModelNames::TTS::Variant;

namespace {

// A floor, not an exact length: the text ends with the first word that reaches it, plus
// punctuation.
constexpr std::size_t kTextCharacters = 2000;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A private cache root holding the fixture repository with full-size variants.
struct Setup {
  fs::path root;
  fs::path kokoro;
  std::string text;
  KokoroModelCache cache;
  LexiconAssetManager assets;

  Setup() {
    // The process id keeps runs at the same time apart; removing the directory first clears what
    // an earlier process with the same id left behind.
    root = fs::temp_directory_path() / ("kokoro-synthesis-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    kokoro = root / "vocalith" / "Models" / "kokoro";
    // The repository comes first, then the full-size 15-second variant is written into it. The
    // five-second variant loaded below is the one this call writes.
    kokorofixture::writeRepository(kokoro);
    kokorofixture::VariantOptions fifteen;
    fifteen.tokens = kokorofixture::kFifteenSecondTokens;
    fifteen.sourceNoise = true;
    // 15 s at 24000 samples a second.
    fifteen.noiseLength = 360000;
    kokorofixture::writeVariant(kokoro / "kokoro_21_15s.mlmodelc", fifteen);
    TtsModels models;
    // Both variants are loaded here, before any benchmark loop, so reading them from disk is not
    // timed as pipeline work.
    for (const Variant variant : {Variant::fiveSecond, Variant::fifteenSecond}) {
      models.kokoroModels[variant] = mlrt::Model::load(kokoro / std::string(ModelNames::TTS::fileName(variant)));
    }
    cache.registerPreloadedModels(models);
    // Sentences of lexicon words.
    std::vector<std::string> words;
    for (const auto& [word, phonemes] : kokorofixture::lexiconLower()) words.push_back(word);
    // With a fixed seed and plain remainders in place of a distribution, the same word list gives
    // the same text on each run.
    std::mt19937 random(2000);
    // Sentences of 4 to 17 words. The inner loop checks the size too, so the last sentence can be
    // cut shorter.
    while (text.size() < kTextCharacters) {
      const std::size_t length = 4 + random() % 14;
      for (std::size_t i = 0; i < length && text.size() < kTextCharacters; ++i) {
        if (!text.empty()) text += ' ';
        text += words[random() % words.size()];
        if (i + 1 < length && random() % 6 == 0) text += ',';
      }
      text += '.';
    }
  }
  ~Setup() { fs::remove_all(root); }

  // Runs the body with this setup's lexicon assets and model cache in force and hands its result
  // back. The synthesizer's static functions take neither as an argument, so calls that depend on
  // them belong inside such a body.
  template <typename Body>
  auto bound(Body&& body) {
    return KokoroSynthesizer::withLexiconAssets(
        assets, [&] { return KokoroSynthesizer::withModelCache(cache, std::forward<Body>(body)); });
  }
};

// Built on the first call and kept until the process exits, since the library may enter a
// benchmark function several times while it settles the iteration count.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Own work is the wall time of the whole pipeline less the sum of the prediction times the chunks
// report. That holds only while chunks run one at a time: overlapping predictions would add up to
// more than the time that passed.
void BM_PipelineOwnWork(benchmark::State& state) {
  Setup& s = setup();
  double own = 0, audio = 0;
  std::size_t chunks = 0;
  // Loads the lexicon before the loop, so that its cost stays out of the own work.
  s.bound([&] {
    KokoroSynthesizer::loadLexiconResources();
    return 0;
  });
  for (auto _ : state) {
    s.bound([&] {
      // Started inside the body, so setting up the bindings is not counted.
      const auto start = std::chrono::steady_clock::now();
      const auto vocabulary = KokoroVocabulary::shared().vocabulary();
      KokoroChunker::VocabularySet symbols;
      for (const auto& [symbol, id] : vocabulary) symbols.insert(symbol);
      auto& lexicon = KokoroSynthesizer::sharedLexiconCache();
      const auto capacities = KokoroSynthesizer::tokenCapacities(std::nullopt);
      const auto textChunks =
          KokoroChunker::chunk(s.text, lexicon.wordToPhonemes(), lexicon.caseSensitiveWordToPhonemes(), nullptr,
                               capacities.longCapacity, false, symbols, {}, std::nullopt);
      const auto entries = KokoroSynthesizer::buildChunkEntries(textChunks, vocabulary, std::nullopt, capacities);
      const auto embeddings = KokoroSynthesizer::loadVoiceEmbeddings("af_heart", entries, 256);
      auto results = KokoroSynthesizer::runChunks(entries, embeddings, 1);
      // Summed before the results are moved into the assembly below. The times must be in seconds,
      // as they are taken from a span in seconds.
      double predictions = 0;
      for (const auto& result : results) predictions += result.predictionTime;
      const auto statistics = lexicon.statistics();
      const auto synthesis = KokoroSynthesizer::assembleResult(std::move(results), entries, false, 1.0f,
                                                               {statistics.entryCount, statistics.textLength});
      own += seconds(std::chrono::steady_clock::now() - start) - predictions;
      // The WAV has a 44-byte header, then 16-bit mono samples at 24 kHz: 480044 bytes are 240000
      // samples, or 10 s.
      audio += static_cast<double>(synthesis.audio.size() - 44) / 2.0 / 24000.0;
      chunks = entries.size();
      benchmark::DoNotOptimize(synthesis.audio.data());
      return 0;
    });
  }
  // Both sums run over all iterations, so the ratio needs no division by their number: 0.2 s of
  // own work for 10 s of audio gives 0.02.
  state.counters["own_work_share"] = own / audio;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["own_ms"] = own / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_PipelineOwnWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ConcurrentChunks(benchmark::State& state) {
  Setup& s = setup();
  // Initialized after the setup, so at exit this model is released before the directory with its
  // files is removed.
  static const std::shared_ptr<mlrt::Model> busy = [&] {
    kokorofixture::VariantOptions options;
    options.tokens = 32;
    options.workRounds = 60;
    kokorofixture::writeVariant(s.root / "busy.mlmodelc", options);
    return mlrt::Model::load(s.root / "busy.mlmodelc");
  }();
  // A cache of its own, so that the 15-second variant means the busy model here and the fixture
  // model in the other benchmark.
  KokoroModelCache cache;
  cache.registerPreloadedModels(TtsModels{{{Variant::fifteenSecond, busy}}});
  const std::vector<float> style(256, 0.1f);
  std::vector<KokoroSynthesizer::ChunkEntry> entries(8);
  // Eight equal chunks but for the index; the target of 32 tokens is the input length the busy
  // variant was written with.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].inputIds = {0, 5, 6, 7, 0};
    entries[i].chunkTemplate.index = static_cast<std::int64_t>(i);
    entries[i].chunkTemplate.variant = Variant::fifteenSecond;
    entries[i].chunkTemplate.targetTokens = 32;
  }
  // The key 5 matches the five ids in each entry's inputIds; change them together.
  const std::map<std::int64_t, KokoroSynthesizer::VoiceEmbeddingData> embeddings{{5, {"af_heart", style, 1}}};
  // One thread per prediction, so the chunk runs alone make the concurrency.
  const int threads = mlrt::threadCount();
  mlrt::setThreadCount(1);
  double concurrent = 0, sequential = 0;
  KokoroSynthesizer::withModelCache(cache, [&] {
    // Each iteration times both ways in turn, so a drift in the machine's speed weighs on both
    // sums. The benchmark's own reported time covers the two together.
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(KokoroSynthesizer::runChunks(entries, embeddings, 4));
      concurrent += seconds(std::chrono::steady_clock::now() - start);
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(KokoroSynthesizer::runChunks(entries, embeddings, 1));
      sequential += seconds(std::chrono::steady_clock::now() - start);
    }
  });
  // Puts the earlier count back, so that benchmarks run after this one do not inherit the single
  // thread.
  mlrt::setThreadCount(threads);
  // Eight equal chunks on four threads take two rounds instead of eight, so the ideal is 2/8 =
  // 0.25; the goal of 0.4 leaves room for handing out the work.
  state.counters["concurrent_ratio"] = concurrent / sequential;
  state.counters["sequential_ms"] = sequential / static_cast<double>(state.iterations()) * 1000;
}
// Wall time, because the default, the calling thread's CPU time, would miss work done on other
// threads.
BENCHMARK(BM_ConcurrentChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

MURMELO_BENCHMARK_MAIN();
