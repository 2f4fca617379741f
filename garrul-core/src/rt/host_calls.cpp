/*
 * Counts the calls into the host and closes the door on new ones at shutdown. A HostCall is
 * counted for its whole lifetime and notes whether it was admitted; close_host_calls sets the
 * flag, then polls until the calls of other threads have ended or the bound has passed.
 */
#include "garrul/core/rt/host_calls.hpp"

#include <atomic>
#include <thread>

namespace garrul::core::rt {
namespace {

std::atomic<bool> g_closed{false};
std::atomic<int> g_in_progress{0};
thread_local int tl_depth = 0;

}  // namespace

HostCall::HostCall() noexcept {
  // Counted before the check: a call either sees the host closed, or is waited for.
  g_in_progress.fetch_add(1, std::memory_order_seq_cst);
  ++tl_depth;
  admitted_ = !g_closed.load(std::memory_order_seq_cst);
}

HostCall::~HostCall() {
  --tl_depth;
  g_in_progress.fetch_sub(1, std::memory_order_seq_cst);
}

void close_host_calls(std::chrono::milliseconds bound) noexcept {
  g_closed.store(true, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The closing thread's own calls cannot end while it waits here, so they are left out: with 3 in
  // progress and 1 of them on this thread, it waits for the other 2.
  while (g_in_progress.load(std::memory_order_seq_cst) > tl_depth && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool host_exiting() noexcept { return g_closed.load(std::memory_order_seq_cst); }

}  // namespace garrul::core::rt
