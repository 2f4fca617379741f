// The runtime's product kernel on the shapes of the recognizers' blocks, in
// each version the processor runs and beside OpenBLAS's sgemm on the same
// operands, one thread: "gflops" per run. The right operand is packed before
// timing, as the runtime packs constant weights at load.
//   BM_Kernel/<version>/<m>x<n>x<k>   the packed kernel
//   BM_OpenBlas/<m>x<n>x<k>           cblas_sgemm (B as the weight [n, k])
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <string>
#include <vector>

#include "GemmKernels.hpp"
#include "PackedGemm.hpp"
#include "mlrt/Threads.hpp"

namespace {

using mlrt::detail::GemmKernels;

struct Shape {
  int m, n, k;
};

// Rows x outputs x inputs: the conformer's feed-forward and projections at
// 188 and 47 frames, D=512, and a decoder step's matrix-vector product.
const Shape kShapes[] = {{188, 4096, 1024}, {188, 1024, 4096}, {188, 1024, 1024}, {47, 4096, 1024},
                         {47, 1024, 4096},  {188, 2048, 512},  {1, 2560, 640},    {4, 258, 256}};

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

void runKernel(benchmark::State& state, const GemmKernels* kernels, Shape s) {
  mlrt::setThreadCount(1);
  const auto a = values(static_cast<std::size_t>(s.m) * s.k), w = values(static_cast<std::size_t>(s.n) * s.k);
  std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
  const mlrt::detail::PackedMatrix packed(*kernels, w.data(), s.k, s.n, 1, s.k);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<const GemmKernels*> versions = {&mlrt::detail::gemmKernelsBaseline()};
  __builtin_cpu_init();
  if (mlrt::detail::gemmKernelsAvx2() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    versions.push_back(mlrt::detail::gemmKernelsAvx2());
  if (mlrt::detail::gemmKernelsAvx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    versions.push_back(mlrt::detail::gemmKernelsAvx512());
  for (const Shape& s : kShapes) {
    for (const GemmKernels* kernels : versions)
      benchmark::RegisterBenchmark(("BM_Kernel/" + std::string(kernels->name) + "/" + label(s)).c_str(),
                                   [=](benchmark::State& st) { runKernel(st, kernels, s); });
    benchmark::RegisterBenchmark(("BM_OpenBlas/" + label(s)).c_str(),
                                 [=](benchmark::State& st) { runOpenBlas(st, s); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
