// The runtime's product kernel on the shapes of the recognizers' blocks, in
// each version the processor runs and beside OpenBLAS's sgemm on the same
// operands, one thread: "gflops" per run. The right operand is packed before
// timing, as the runtime packs constant weights at load.
//   BM_Kernel/<version>/<m>x<n>x<k>   the packed kernel
//   BM_KernelHalf/<version>/<m>x<n>x<k>  the same with B held as halves (weights
//                                    stored as fp16)
//   BM_Kernel(Half)/amx/<m>x<n>x<k>   the same products on the processor's tile
//                                    unit, where it has one (32 rows and more)
//   BM_OpenBlas/<m>x<n>x<k>           cblas_sgemm (B as the weight [n, k])
// and the limits the kernel and its splits read against (below).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>

#include "BenchMain.hpp"
#include "GemmAmx.hpp"
#include "GemmKernels.hpp"
#include "PackedGemm.hpp"
#include "Parallel.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Threads.hpp"

namespace {

using mlrt::detail::GemmKernels;

struct Shape {
  int m, n, k;
};

// Rows x outputs x inputs: the conformer's feed-forward and projections at
// 188 and 47 frames and over long sequences (750, 1500), D=512, and a
// decoder step's matrix-vector product.
const Shape kShapes[] = {{188, 4096, 1024},  {188, 1024, 4096},  {188, 1024, 1024}, {47, 4096, 1024},
                         {47, 1024, 4096},   {750, 4096, 1024},  {750, 1024, 4096}, {1500, 4096, 1024},
                         {1500, 1024, 4096}, {1500, 1024, 1024}, {188, 2048, 512},  {1, 2560, 640},
                         {4, 258, 256}};

std::vector<float> values(std::size_t count) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = uniform(random);
  return v;
}

std::string label(const Shape& s) {
  return std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k);
}

void runKernel(benchmark::State& state, const GemmKernels* kernels, Shape s, bool half, bool tileUnit) {
  mlrt::setThreadCount(1);
  mlrt::detail::useAmxProducts(tileUnit);
  if (tileUnit && !mlrt::detail::amxTakesRows(s.m))
    return state.SkipWithError("the tile unit takes no product of so few rows");
  const auto a = values(static_cast<std::size_t>(s.m) * s.k);
  auto w = values(static_cast<std::size_t>(s.n) * s.k);
  if (half)
    for (float& v : w) v = mlrt::roundToHalf(v);
  std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
  const mlrt::detail::PackedMatrix packed(*kernels, w.data(), s.k, s.n, 1, s.k, {.halfWhereExact = half});
  if (packed.half() != half) return state.SkipWithError("not packed as asked");
  for (auto _ : state) {
    mlrt::detail::packedGemm(s.m, 1.0f, a.data(), s.k, 1, packed, 0.0f, c.data(), s.n, 1);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["gflops"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate);
}

void runOpenBlas(benchmark::State& state, Shape s) {
  openblas_set_num_threads(1);
  const auto a = values(static_cast<std::size_t>(s.m) * s.k), w = values(static_cast<std::size_t>(s.n) * s.k);
  std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, w.data(), s.k, 0.0f,
                c.data(), s.n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["gflops"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate);
}

// The machine's limits beside which the kernel's figures read:
//   BM_FmaPeak/<set>       independent multiply-adds alone: the core's peak "gflops"
//   BM_Tile/<version>      one tile of the kernel (its rows x 256) over operands
//                          that stay in the first-level cache: its ceiling
//   BM_TileStream/<version>/tiles:<t>/blocks:<b>
//                          t copied tiles of A over each of b blocks of B in
//                          turn, the next block fetched as a product fetches
//                          it: A from the second-level cache once it outgrows
//                          the first, B from wherever b blocks stay
//   BM_ReadBandwidth/<MB>  one thread reading that many megabytes again and
//                          again ("gb_per_s"): 26 MB are a prediction-network
//                          step's weights (two LSTM layers of width 640)
// Each step one multiply-add of each of `chains` sums, as many as fit the
// registers beside the two operands (a kernel tile keeps as many).
constexpr int kSteps = 1000;

void countFmas(benchmark::State& state, int chains, int lanes) {
  state.counters["gflops"] =
      benchmark::Counter(2.0 * kSteps * chains * lanes, benchmark::Counter::kIsIterationInvariantRate);
}

#define MLRT_FMA_CHAINS(Vector, chains, set1, fmadd)                                            \
  Vector sums[chains];                                                                          \
  for (int i = 0; i < chains; ++i) sums[i] = set1(static_cast<float>(i));                       \
  const Vector x = set1(0.999f), y = set1(1e-4f);                                               \
  for (auto _ : state) {                                                                        \
    for (int step = 0; step < kSteps; ++step)                                                   \
      _Pragma("GCC unroll 24") for (int i = 0; i < chains; ++i) sums[i] = fmadd(sums[i], x, y); \
    benchmark::DoNotOptimize(sums);                                                             \
  }                                                                                             \
  countFmas(state, chains, static_cast<int>(sizeof(Vector) / sizeof(float)));

__attribute__((target("avx2,fma"))) void fmaPeakAvx2(benchmark::State& state) {
  MLRT_FMA_CHAINS(__m256, 12, _mm256_set1_ps, _mm256_fmadd_ps)
}

__attribute__((target("avx512f"))) void fmaPeakAvx512(benchmark::State& state) {
  MLRT_FMA_CHAINS(__m512, 24, _mm512_set1_ps, _mm512_fmadd_ps)
}
#undef MLRT_FMA_CHAINS

// `tiles` copied tiles of A over each of `blocks` blocks of B in turn, each
// tile adding to sums of its own (see BM_Tile, BM_TileStream).
void timeTiles(benchmark::State& state, const GemmKernels* kernels, std::int64_t tiles, std::int64_t blocks) {
  constexpr std::int64_t kDepth = 256;
  const int rows = kernels->tileRows, width = kernels->panelWidth;
  const std::int64_t tileFloats = rows * kDepth, blockFloats = width * kDepth;
  // A's rows interleaved, as the kernel reads a copied tile.
  const auto a = values(static_cast<std::size_t>(tiles * tileFloats));
  const auto b = values(static_cast<std::size_t>(blocks * blockFloats));
  std::vector<float> sums(static_cast<std::size_t>(tiles * rows * width));
  // Each tile fetches its share of the next block's lines into the second-level cache.
  const std::int64_t lines = blockFloats * std::int64_t{sizeof(float)} / 64, share = (lines + tiles - 1) / tiles;
  for (auto _ : state) {
    for (std::int64_t j = 0; j < blocks; ++j) {
      const char* next =
          blocks > 1 ? reinterpret_cast<const char*>(b.data() + (j + 1) % blocks * blockFloats) : nullptr;
      for (std::int64_t t = 0; t < tiles; ++t) {
        const std::int64_t from = std::min(lines, t * share);
        float* s = sums.data() + t * rows * width;
        kernels->tile(rows, kDepth, a.data() + t * tileFloats, rows, false, b.data() + j * blockFloats, s, width, 1.0f,
                      1.0f, nullptr, s, width, next ? next + from * 64 : nullptr,
                      next ? std::min(lines, from + share) - from : 0);
      }
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.counters["gflops"] = benchmark::Counter(2.0 * static_cast<double>(tiles * blocks * rows * width * kDepth),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Four sums of whole vectors, so that the adds do not wait on each other.
__attribute__((target("avx2"))) float readAvx2(const float* v, std::size_t n) {
  __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t i = 0; i + 32 <= n; i += 32)
    for (int j = 0; j < 4; ++j) s[j] = _mm256_add_ps(s[j], _mm256_loadu_ps(v + i + 8 * static_cast<std::size_t>(j)));
  const __m256 t = _mm256_add_ps(_mm256_add_ps(s[0], s[1]), _mm256_add_ps(s[2], s[3]));
  float lanes[8];
  _mm256_storeu_ps(lanes, t);
  return lanes[0] + lanes[7];
}

__attribute__((target("avx512f"))) float readAvx512(const float* v, std::size_t n) {
  __m512 s[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  for (std::size_t i = 0; i + 64 <= n; i += 64)
    for (int j = 0; j < 4; ++j) s[j] = _mm512_add_ps(s[j], _mm512_loadu_ps(v + i + 16 * static_cast<std::size_t>(j)));
  float lanes[16];
  _mm512_storeu_ps(lanes, _mm512_add_ps(_mm512_add_ps(s[0], s[1]), _mm512_add_ps(s[2], s[3])));
  return lanes[0] + lanes[15];
}

void readBandwidth(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const auto v = values(bytes / sizeof(float));
  const bool wide = __builtin_cpu_supports("avx512f");
  if (!wide && !__builtin_cpu_supports("avx2")) return state.SkipWithError("needs AVX2");
  for (auto _ : state) benchmark::DoNotOptimize(wide ? readAvx512(v.data(), v.size()) : readAvx2(v.data(), v.size()));
  state.counters["gb_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The worker pool's cost per job, the limit of the splits above:
//   BM_PoolJob/threads:<n>  a job of four parts per thread, each busy for
//                           25 µs, begun 100 µs after the last (a prediction's
//                           products come about so far apart): "start_us", when
//                           the last thread took its first part, and "overhead",
//                           the job's time over the 100 µs it would take with
//                           no cost of handing out parts
void poolJob(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int threads = static_cast<int>(state.range(0));
  mlrt::setThreadCount(threads);
  mlrt::detail::ThreadPool& pool = mlrt::detail::workerPool();
  if (pool.concurrency() < threads) return state.SkipWithError("fewer cores than threads");
  const auto busy = [](Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
  };
  std::vector<Clock::time_point> starts(static_cast<std::size_t>(4 * threads));
  double startSum = 0, jobSum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    busy(std::chrono::microseconds(100));
    state.ResumeTiming();
    const auto begin = Clock::now();
    pool.run(4 * threads, [&](std::int64_t q) {
      starts[static_cast<std::size_t>(q)] = Clock::now();
      busy(std::chrono::microseconds(25));
    });
    const auto end = Clock::now();
    std::sort(starts.begin(), starts.end());
    startSum +=
        std::chrono::duration<double, std::micro>(starts[static_cast<std::size_t>(threads - 1)] - begin).count();
    jobSum += std::chrono::duration<double, std::micro>(end - begin).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["start_us"] = startSum / runs;
  state.counters["overhead"] = jobSum / runs / 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  std::vector<const GemmKernels*> versions = {&mlrt::detail::gemmKernelsBaseline()};
  __builtin_cpu_init();
  if (mlrt::detail::gemmKernelsAvx2() && mlrt::detail::cpuRunsAvx2Kernels())
    versions.push_back(mlrt::detail::gemmKernelsAvx2());
  if (mlrt::detail::gemmKernelsAvx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    versions.push_back(mlrt::detail::gemmKernelsAvx512());
  // The products on the tile unit, where the processor has one: the AVX-512
  // kernel's packed B, split into bfloat16 parts as they are read.
  const bool tileUnit =
      mlrt::detail::gemmKernelsAvx512() && mlrt::detail::useAmxProducts(true) && mlrt::detail::amxProducts();
  for (const Shape& s : kShapes) {
    for (const GemmKernels* kernels : versions)
      for (const bool half : {false, true})
        benchmark::RegisterBenchmark(
            ((half ? "BM_KernelHalf/" : "BM_Kernel/") + std::string(kernels->name) + "/" + label(s)).c_str(),
            [=](benchmark::State& st) { runKernel(st, kernels, s, half, false); });
    if (tileUnit && mlrt::detail::amxTakesRows(s.m))
      for (const bool half : {false, true})
        benchmark::RegisterBenchmark(
            ((half ? "BM_KernelHalf/amx/" : "BM_Kernel/amx/") + label(s)).c_str(),
            [=](benchmark::State& st) { runKernel(st, mlrt::detail::gemmKernelsAvx512(), s, half, true); });
    benchmark::RegisterBenchmark(("BM_OpenBlas/" + label(s)).c_str(),
                                 [=](benchmark::State& st) { runOpenBlas(st, s); });
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    benchmark::RegisterBenchmark("BM_FmaPeak/avx2", fmaPeakAvx2);
  if (__builtin_cpu_supports("avx512f")) benchmark::RegisterBenchmark("BM_FmaPeak/avx512", fmaPeakAvx512);
  for (const GemmKernels* kernels : versions)
    benchmark::RegisterBenchmark(("BM_Tile/" + std::string(kernels->name)).c_str(),
                                 [=](benchmark::State& st) { timeTiles(st, kernels, 1, 1); });
  // One block, blocks in the second-level cache, blocks past it.
  for (const GemmKernels* kernels : versions)
    benchmark::RegisterBenchmark(("BM_TileStream/" + std::string(kernels->name)).c_str(),
                                 [=](benchmark::State& st) { timeTiles(st, kernels, st.range(0), st.range(1)); })
        ->ArgNames({"tiles", "blocks"})
        ->ArgsProduct({{3, 16, 64}, {1, 8, 128}});
  benchmark::RegisterBenchmark("BM_ReadBandwidth", readBandwidth)->ArgName("MB")->Arg(26);
  for (const int threads : {2, 4, 8})
    benchmark::RegisterBenchmark("BM_PoolJob", poolJob)->ArgName("threads")->Arg(threads)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
