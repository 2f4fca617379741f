// How many threads predictions use.
//
// The runtime's worker threads are made at its first product: as many in all
// as the process's CPU affinity has cores, the calling thread of a
// prediction included, whatever OpenBLAS's own thread count is. A lower
// limit leaves the others idle, for example to time the runtime on one
// thread; a model configuration's threadCount overrides the limit for that
// model's predictions.
//
// Thread safety: both functions may be called from any thread; a new limit
// applies to the jobs that start after it.
#pragma once

namespace mlrt {

// The threads a prediction may use now (at least 1).
int threadCount();
// Uses at most `threads` threads from now on; values below 1 count as 1;
// above the number of threads made, more are made.
void setThreadCount(int threads);

}  // namespace mlrt
