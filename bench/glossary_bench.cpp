// The glossary applied to one dictation: 100 entries on a 60-word transcript,
// every pattern compiled on every call. Goal: under 1% of a 10 s dictation
// (the counter share_of_dictation, 0.01 = 1%).
#include <benchmark/benchmark.h>

#include <string>

#include "BenchMain.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"

namespace {

void BM_ApplyGlossary(benchmark::State& state) {
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue(clock);
  murmelo::testing::MemoryUserDefaults defaults(queue);
  std::vector<murmelo::GlossaryEntry> entries;
  for (int i = 0; i < 100; ++i) {
    entries.push_back({murmelo::Uuid::random(), "term" + std::to_string(i), "Term" + std::to_string(i) + "!"});
  }
  const murmelo::GlossarySettings glossary(defaults, entries);
  // 60 words, a tenth of them glossary terms, with sentence ends between.
  std::string transcript;
  for (int i = 0; i < 60; ++i) {
    transcript += i % 10 == 3 ? "term" + std::to_string(i * 7 % 100) : "word" + std::to_string(i);
    transcript += i % 12 == 11 ? ". " : " ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(glossary.apply(transcript));
  state.counters["share_of_dictation"] =
      benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyGlossary)->Unit(benchmark::kMicrosecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
