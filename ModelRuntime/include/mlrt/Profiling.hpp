// Process-wide counters of the time spent inside matrix products, waiting for
// other threads and inside whole predictions, for benchmarks that split a prediction's time into BLAS
// and the rest, or a program's time into predictions and the code around them;
// and of the storage taken for values, for checks that a step reuses its own.
//
// Thread safety: every function may be called from any thread; the counters
// are atomic and count the time of every thread's predictions and products.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mlrt::profiling {

void setEnabled(bool enabled);
bool isEnabled();
// Nanoseconds spent in BLAS calls since the last reset (counted while enabled).
std::uint64_t blasNanoseconds();
std::uint64_t blasCalls();
// Nanoseconds spent in Model::prediction (any form) since the last reset
// (counted while enabled), and the number of predictions.
std::uint64_t predictionNanoseconds();
std::uint64_t predictionCalls();
// Nanoseconds that threads running a prediction spent waiting for the
// runtime's other threads to finish their parts of a split operation (counted
// while enabled).
std::uint64_t waitNanoseconds();
// Nanoseconds spent packing an operand of a product for the runtime's kernel
// during predictions, by the threads that run them (counted while enabled):
// the pool's threads pack their shares of a split product at the same time
// and are not counted. Weights known at load are packed then and not counted
// here.
std::uint64_t packNanoseconds();
// The constant operands packed when models loaded (always counted): their
// number and the storage they take.
struct PackedWeights {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
PackedWeights packedWeights();
// The time predictions spent in each type of operation (counted while
// enabled, on the threads that run predictions): its own time, without the
// operations of the blocks it runs, and how often it ran; the longest first.
struct OperationTime {
  std::string type;
  std::uint64_t nanoseconds = 0;
  std::uint64_t calls = 0;
};
std::vector<OperationTime> operationTimes();
void reset();

// With MLRT_PROFILE=1 in the environment the counters are enabled from the
// start, and at exit the process prints to standard error its predictions,
// their time, the shares of it spent inside products, packing operands and
// waiting, and the weights packed at load; then the shares of the operation
// types that took the most of it.

// Storage the runtime takes for values: tensor storage (fresh or from its
// cache of blocks) and arrays it makes. Always counted; reset separately.
struct Allocations {
  std::uint64_t count = 0;    // blocks taken
  std::uint64_t bytes = 0;    // their sizes added up
  std::uint64_t largest = 0;  // the largest one
};
Allocations allocations();
void resetAllocations();

}  // namespace mlrt::profiling
