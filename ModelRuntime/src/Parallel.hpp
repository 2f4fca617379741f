// Work split over the runtime's worker threads: the products (Blas.cpp) and
// the element-wise, normalisation and convolution kernels share one pool.
#pragma once

#include <cstdint>
#include "support/function_ref.hpp"

#include "ThreadPool.hpp"

namespace mlrt::detail {

// The runtime's threads: as many as the process's CPU affinity has cores,
// more when a setting asks for more (setThreadCount, a model configuration's
// threadCount).
ThreadPool& workerPool();
// The cores of the process's CPU affinity.
int usableCores();

// Safe to call from any thread, also from inside another parallel body
// (which then runs every range itself). Runs body(begin, end) over consecutive ranges covering [0, count). Each
// item costs about `workPerItem` units of about 0.1 ns (an element of an add
// over data in this core's caches costs 1: such loops are bound by memory,
// which one thread nearly saturates; data other cores wrote costs several
// times more); a loop below some tens of microseconds runs on the calling
// thread alone, since handing ranges to workers costs several microseconds
// and moves the data between cores' caches.
void parallelFor(std::int64_t count, std::int64_t workPerItem,
                 support::function_ref<void(std::int64_t, std::int64_t)> body);

}  // namespace mlrt::detail
