/*
 * Replaces the global operator new and delete to keep a running total of heap bytes and its
 * highest value, which PeakSince reads. Under a sanitizer the replacements are left out, both
 * totals stay 0 and counting() returns false.
 */
#include "HeapUse.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAPUSE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HEAPUSE_SANITIZED 1
#endif
#endif

namespace {

// Initialized at compile time, so allocations made before main are counted correctly.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

#ifndef HEAPUSE_SANITIZED
void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the old total, so the size is added again to get the new one.
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t seen = peak.load();
  // A failed exchange reloads seen, and the loop ends once the peak is at least now.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  // The size must be read before free.
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

#endif

}  // namespace

#ifndef HEAPUSE_SANITIZED
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#pragma GCC diagnostic pop
#endif

namespace heapuse {

#ifdef HEAPUSE_SANITIZED
bool counting() { return false; }
#else
bool counting() { return true; }
#endif

std::int64_t liveBytes() { return live.load(); }

PeakSince::PeakSince() : start_(live.load()) { peak.store(start_); }

std::int64_t PeakSince::bytes() const { return peak.load() - start_; }

}  // namespace heapuse
