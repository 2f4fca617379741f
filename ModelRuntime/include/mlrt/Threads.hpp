// How many threads predictions use.
//
// The runtime's worker threads are made at its first product: as many in all
// as OpenBLAS would have used (OPENBLAS_NUM_THREADS, else the usable cores),
// the calling thread of a prediction included. A lower limit leaves the
// others idle, for example to time the runtime on one thread.
//
// Thread safety: both functions may be called from any thread; a new limit
// applies to the jobs that start after it.
#pragma once

namespace mlrt {

// The threads a prediction may use now (at least 1).
int threadCount();
// Uses at most `threads` threads from now on; values below 1 count as 1,
// values above the number of threads made as that number.
void setThreadCount(int threads);

}  // namespace mlrt
