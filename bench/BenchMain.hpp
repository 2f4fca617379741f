// What every benchmark program does with its command line: Google
// Benchmark's own options, with -h taken as --help (its options on standard
// output, status 0), and an argument it does not know named on standard
// error (status 2) rather than passed over. "--" ends the options: the
// framework sees none after it, and the program takes no operands.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/command_line.hpp"

namespace murmelo::bench {

inline void initialize(int* argc, char** argv) {
  static char help[] = "--help";
  int options = 1;
  while (options < *argc && std::strcmp(argv[options], "--") != 0) ++options;
  for (int i = 1; i < options; ++i) {
    if (std::strcmp(argv[i], "-h") == 0) argv[i] = help;
  }
  std::vector<char*> framework(argv, argv + options);
  framework.push_back(nullptr);
  int left = options;
  benchmark::Initialize(&left, framework.data());
  // What the framework left, then "--" and what follows it.
  std::vector<const char*> rest(framework.begin(), framework.begin() + left);
  rest.insert(rest.end(), argv + options, argv + *argc);
  support::Arguments args(static_cast<int>(rest.size()), rest.data());
  if (args.next()) {
    const char* slash = std::strrchr(argv[0], '/');
    std::fprintf(stderr, "%s: %s (--help lists the options)\n", slash ? slash + 1 : argv[0], args.unknown().c_str());
    std::exit(2);
  }
  *argc = 1;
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
