#include "mlrt/Profiling.hpp"

#include <atomic>

#include "Blas.hpp"
#include "ThreadPool.hpp"

namespace mlrt::profiling {
namespace {
std::atomic<bool> enabled{false};
std::atomic<std::uint64_t> nanos{0};
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> predictionNanos{0};
std::atomic<std::uint64_t> predictions{0};
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> allocationBytes{0};
std::atomic<std::uint64_t> allocationLargest{0};
}  // namespace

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
void reset() {
  nanos.store(0, std::memory_order_relaxed);
  calls.store(0, std::memory_order_relaxed);
  predictionNanos.store(0, std::memory_order_relaxed);
  predictions.store(0, std::memory_order_relaxed);
}

}  // namespace mlrt::profiling

namespace mlrt::detail {

void noteAllocation(std::uint64_t bytes) {
  profiling::allocationCount.fetch_add(1, std::memory_order_relaxed);
  profiling::allocationBytes.fetch_add(bytes, std::memory_order_relaxed);
  std::uint64_t seen = profiling::allocationLargest.load(std::memory_order_relaxed);
  while (bytes > seen && !profiling::allocationLargest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

BlasTimer::BlasTimer(std::uint64_t calls) : active_(profiling::isEnabled() && !ThreadPool::insideJob()), calls_(calls) {
  if (active_) start_ = std::chrono::steady_clock::now();
}

PredictionTimer::PredictionTimer() : active_(profiling::isEnabled()) {
  if (active_) start_ = std::chrono::steady_clock::now();
}

PredictionTimer::~PredictionTimer() {
  if (!active_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::predictionNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
  profiling::predictions.fetch_add(1, std::memory_order_relaxed);
}

BlasTimer::~BlasTimer() {
  if (!active_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  profiling::nanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
  profiling::calls.fetch_add(calls_, std::memory_order_relaxed);
}

}  // namespace mlrt::detail
