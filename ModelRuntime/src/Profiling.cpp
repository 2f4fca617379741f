/*
 * Collects process-wide timings and allocation counts, which scoped timers and note functions add
 * to and mlrt::profiling reads, clears or prints at exit. A timer decides in its constructor
 * whether it is active and adds its elapsed time in its destructor, so switching profiling on or
 * off does not affect timers already running. Thread-local state tells a timer what surrounds it:
 * an outer product, a running prediction or an enclosing operation. The totals are relaxed
 * atomics, which may be read at slightly different moments; the per-operation map is guarded by a
 * mutex.
 */
#include "mlrt/Profiling.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "Blas.hpp"
#include "ThreadPool.hpp"

namespace mlrt::profiling {
namespace {
std::atomic<bool> enabled{false};
std::atomic<std::uint64_t> nanos{0};
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> predictionNanos{0};
std::atomic<std::uint64_t> predictions{0};
std::atomic<std::uint64_t> waitNanos{0};
std::atomic<std::uint64_t> packNanos{0};
std::atomic<std::uint64_t> packedAtLoad{0};
std::atomic<std::uint64_t> packedAtLoadBytes{0};
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> allocationBytes{0};
std::atomic<std::uint64_t> allocationLargest{0};
std::mutex operationsMutex;
// Per type: nanoseconds and calls.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> operations;
}  // namespace

// Copies the map under the lock and sorts after letting it go, so running operations wait only for
// the copy. The map yields types in name order, and the stable sort keeps that order between equal
// times.
std::vector<OperationTime> operationTimes() {
  std::vector<OperationTime> times;
  {
    const std::lock_guard lock(operationsMutex);
    for (const auto& [type, counts] : operations) times.push_back({type, counts.first, counts.second});
  }
  std::stable_sort(times.begin(), times.end(),
                   [](const OperationTime& a, const OperationTime& b) { return a.nanoseconds > b.nanoseconds; });
  return times;
}

Allocations allocations() {
  return {allocationCount.load(std::memory_order_relaxed), allocationBytes.load(std::memory_order_relaxed),
          allocationLargest.load(std::memory_order_relaxed)};
}

void resetAllocations() {
  allocationCount.store(0, std::memory_order_relaxed);
  allocationBytes.store(0, std::memory_order_relaxed);
  allocationLargest.store(0, std::memory_order_relaxed);
}

void setEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool isEnabled() { return enabled.load(std::memory_order_relaxed); }
std::uint64_t blasNanoseconds() { return nanos.load(std::memory_order_relaxed); }
std::uint64_t blasCalls() { return calls.load(std::memory_order_relaxed); }
std::uint64_t predictionNanoseconds() { return predictionNanos.load(std::memory_order_relaxed); }
std::uint64_t predictionCalls() { return predictions.load(std::memory_order_relaxed); }
std::uint64_t waitNanoseconds() { return waitNanos.load(std::memory_order_relaxed); }
std::uint64_t packNanoseconds() { return packNanos.load(std::memory_order_relaxed); }
PackedWeights packedWeights() {
  return {packedAtLoad.load(std::memory_order_relaxed), packedAtLoadBytes.load(std::memory_order_relaxed)};
}
// Leaves the allocation counts to resetAllocations() and keeps the packed-at-load ones. A timer
// running across the call still adds its whole elapsed time afterwards.
void reset() {
  nanos.store(0, std::memory_order_relaxed);
  waitNanos.store(0, std::memory_order_relaxed);
  packNanos.store(0, std::memory_order_relaxed);
  calls.store(0, std::memory_order_relaxed);
  predictionNanos.store(0, std::memory_order_relaxed);
  predictions.store(0, std::memory_order_relaxed);
  const std::lock_guard lock(operationsMutex);
  operations.clear();
}

namespace {

void reportAtExit() {
  const double total = static_cast<double>(predictionNanoseconds());
  // Percent of the predictions' summed time: 500,000 ns out of 2,000,000 ns gives 25.0. With no
  // prediction timed it gives 0 instead of dividing by zero.
  const auto share = [&](std::uint64_t part) { return total > 0 ? 100.0 * static_cast<double>(part) / total : 0.0; };
  std::fprintf(stderr,
               "mlrt profile: %llu predictions, %.3f ms in all; %.1f%% inside products (%llu calls), %.1f%% packing "
               "operands, %.1f%% waiting for other threads' parts; %llu weights packed at load (%.1f MB)\n",
               static_cast<unsigned long long>(predictionCalls()), total * 1e-6, share(blasNanoseconds()),
               static_cast<unsigned long long>(blasCalls()), share(packNanoseconds()), share(waitNanoseconds()),
               static_cast<unsigned long long>(packedWeights().count),
               static_cast<double>(packedWeights().bytes) / (1024.0 * 1024.0));
  // The types that took a tenth of a percent or more, the longest first.
  std::string line;
  for (const OperationTime& t : operationTimes()) {
    // The list is sorted, so the first type below the limit ends it.
    if (share(t.nanoseconds) < 0.1) break;
    char percent[48];
    std::snprintf(percent, sizeof percent, " %.1f%% (%llu calls)", share(t.nanoseconds),
                  static_cast<unsigned long long>(t.calls));
    line += (line.empty() ? "" : ", ") + t.type + percent;
  }
  if (!line.empty()) std::fprintf(stderr, "mlrt profile by operation: %s\n", line.c_str());
}

// MLRT_PROFILE=1 in the environment counts from the start and prints the
// shares when the process exits.
[[maybe_unused]] const bool fromEnvironment = [] {
  const char* value = std::getenv("MLRT_PROFILE");
  // Unset, empty and 0 leave profiling off; any other text, even "false", turns it on.
  if (!value || !*value || std::string_view(value) == "0") return false;
  setEnabled(true);
  // Registered after the operations map above was constructed, so the handler runs before that map
  // is destroyed. Moving this initialiser above the map would lose that order.
  std::atexit(reportAtExit);
  return true;
}();

}  // namespace

}  // namespace mlrt::profiling

namespace mlrt::detail {

// Counts whether or not profiling is enabled.
void noteAllocation(std::uint64_t bytes) {
  profiling::allocationCount.fetch_add(1, std::memory_order_relaxed);
  profiling::allocationBytes.fetch_add(bytes, std::memory_order_relaxed);
  std::uint64_t seen = profiling::allocationLargest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop goes on only while bytes is still larger. With 300
  // bytes against 100, another thread storing 200 first causes another try, while 400 ends the
  // loop.
  while (bytes > seen && !profiling::allocationLargest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

namespace {
// Set while a BlasTimer of this thread runs: a product made of products counts once.
thread_local bool timingProduct = false;
// Predictions this thread is running. Waits and packing are shares of the
// predictions' time: a model's load packs its weights over the pool too, and
// its waits would count against predictions that never had them.
thread_local int predicting = 0;
}  // namespace

// Times only the outermost product on a thread, and none inside a pool job, so that nested work is
// not added a second time.
BlasTimer::BlasTimer(std::uint64_t calls)
    : active_(profiling::isEnabled() && !ThreadPool::insideJob() && !timingProduct), calls_(calls) {
  if (!active_) return;
  timingProduct = true;
  start_ = std::chrono::steady_clock::now();
}

WaitTimer::WaitTimer() : active_(profiling::isEnabled() && predicting > 0) {
  if (active_) start_ = std::chrono::steady_clock::now();
}

WaitTimer::~WaitTimer() {
  if (!active_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::waitNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
}

// Parts of a split product pack side by side: only the calling thread's time
// counts, so that the share is one of the prediction's time.
PackTimer::PackTimer() : active_(profiling::isEnabled() && predicting > 0 && !ThreadPool::onWorker()) {
  if (active_) start_ = std::chrono::steady_clock::now();
}

PackTimer::~PackTimer() {
  if (!active_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::packNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
}

void notePackedAtLoad(std::uint64_t bytes) {
  profiling::packedAtLoad.fetch_add(1, std::memory_order_relaxed);
  profiling::packedAtLoadBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Raises the depth even when profiling is off, so the destructor's decrement stays matched. A
// depth rather than a flag keeps an outer prediction marked as running after an inner one ends.
PredictionTimer::PredictionTimer() : active_(profiling::isEnabled()) {
  ++predicting;
  if (active_) start_ = std::chrono::steady_clock::now();
}

PredictionTimer::~PredictionTimer() {
  --predicting;
  if (!active_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::predictionNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
  profiling::predictions.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The time of operations running inside the one this thread times now.
thread_local std::uint64_t nestedNanos = 0;
}  // namespace

// Keeps a pointer to the caller's string, which must outlive the timer; null marks an inactive
// timer. The nested time gathered so far for the enclosing operation is set aside, and the sum
// restarts at zero for this one.
OperationTimer::OperationTimer(const std::string& type) : type_(profiling::isEnabled() ? &type : nullptr) {
  if (!type_) return;
  outerNested_ = std::exchange(nestedNanos, 0);
  start_ = std::chrono::steady_clock::now();
}

OperationTimer::~OperationTimer() {
  if (!type_) return;
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
  // Own time excludes nested operations. If an operation takes 100 ns and its two children 30 and
  // 20, nestedNanos reaches 50 and 50 ns are booked here; the enclosing operation then sees the
  // full 100 as nested. This needs a thread's timers to end in reverse order of their start. The
  // min keeps the unsigned subtraction from wrapping.
  const std::uint64_t own = elapsed - std::min(elapsed, nestedNanos);
  nestedNanos = outerNested_ + elapsed;
  const std::lock_guard lock(profiling::operationsMutex);
  auto& counts = profiling::operations[*type_];
  counts.first += own;
  counts.second += 1;
}

BlasTimer::~BlasTimer() {
  // An inactive inner timer leaves before clearing timingProduct, so the flag holds until the
  // outermost product ends.
  if (!active_) return;
  timingProduct = false;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::nanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
  profiling::calls.fetch_add(calls_, std::memory_order_relaxed);
}

}  // namespace mlrt::detail
