// Cost of one process-log entry (format, file append, no journal).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "BenchMain.hpp"
#include "unilog/Log.hpp"

namespace {

// Points the process-wide log settings at a scratch folder named by process id, so that two runs
// at once do not share files. The journal is off, which leaves the file as the entry's
// destination. Call it before the first entry is logged.
void configureScratchLog(std::uint64_t maxBytes) {
  unilog::Config config;
  config.directory = std::filesystem::temp_directory_path() / ("unilog-bench-" + std::to_string(::getpid()));
  config.journal = false;
  config.maxFileBytes = maxBytes;
  unilog::configure(config);
}

void BM_WriteEntry(benchmark::State& state) {
  // 64u << 20 is 67,108,864 bytes, or 64 MiB.
  configureScratchLog(64u << 20);
  unilog::Logger log("bench", "writer");
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) log.info(message);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(unilog::currentConfig().directory);
}
BENCHMARK(BM_WriteEntry)->Arg(32)->Arg(512)->Threads(1)->Threads(4);

void BM_ReadBack(benchmark::State& state) {
  configureScratchLog(64u << 20);
  unilog::Logger log("bench", "reader");
  // Written before the timed loop, so that each pass reads back the same entries. The count must
  // match the 10000 used for the items processed below.
  for (int i = 0; i < 10000; ++i) log.info("entry " + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(unilog::readProcessEntries(unilog::Clock::time_point::min()));
  state.SetItemsProcessed(state.iterations() * 10000);
  std::filesystem::remove_all(unilog::currentConfig().directory);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
