// What every benchmark program does with its command line: Google
// Benchmark's own options, with -h taken as --help (its options on standard
// output, status 0), and an argument it does not know named on standard
// error (status 2) rather than passed over.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace murmelo::bench {

inline void initialize(int* argc, char** argv) {
  static char help[] = "--help";
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0) argv[i] = help;
  }
  benchmark::Initialize(argc, argv);
  if (*argc > 1) {
    const char* slash = std::strrchr(argv[0], '/');
    std::fprintf(stderr, "%s: unknown option '%s' (--help lists the options)\n", slash ? slash + 1 : argv[0], argv[1]);
    std::exit(2);
  }
}

}  // namespace murmelo::bench

// main() of a benchmark program whose benchmarks are registered statically.
#define MURMELO_BENCHMARK_MAIN()               \
  int main(int argc, char** argv) {            \
    ::murmelo::bench::initialize(&argc, argv); \
    ::benchmark::RunSpecifiedBenchmarks();     \
    ::benchmark::Shutdown();                   \
    return 0;                                  \
  }                                            \
  int main(int, char**)
