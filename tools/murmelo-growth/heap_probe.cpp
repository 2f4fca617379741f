// libmurmelo-heap-probe.so: preloaded into a program (LD_PRELOAD), writes the
// program's heap in use (malloc's count of bytes allocated and not freed,
// over every arena and its mapped blocks) as one number into the file named
// by MURMELO_HEAP_PROBE, four times a second, for murmelo-growth to read. The
// programs it starts get neither the probe nor the variable.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct HeapProbe {
  HeapProbe() {
    const char* path = std::getenv("MURMELO_HEAP_PROBE");
    if (!path || !*path) return;
    const std::string file = path;
    ::unsetenv("MURMELO_HEAP_PROBE");
    ::unsetenv("LD_PRELOAD");
    std::thread([file] {
      const std::string partial = file + ".partial";
      for (;;) {
        const struct mallinfo2 info = ::mallinfo2();
        if (std::FILE* out = std::fopen(partial.c_str(), "w")) {
          std::fprintf(out, "%zu\n", info.uordblks + info.hblkhd);
          std::fclose(out);
          std::rename(partial.c_str(), file.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }).detach();
  }
};

const HeapProbe probe;

}  // namespace
