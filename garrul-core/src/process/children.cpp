#include "process/children.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "garrul/core/rt/host_calls.hpp"
#include "log/logging.hpp"
#include "process/plumbing.hpp"
#include "support/signal_chain.hpp"

namespace garrul::core::process::children {

namespace {

// Read by signal handlers, so a plain table of atomics; 0 is a free slot. Beyond it, a child is
// still killed with its host, but its group is not ended.
constexpr std::size_t kSlots = 1024;
std::atomic<pid_t> g_slots[kSlots];
std::atomic<pid_t> g_owner{0};
// Set once the groups are ended at exit: a child adopted after that (a manager may still start an
// agent while the program exits) has nothing else to end its group.
std::atomic<bool> g_exiting{false};
// Counts the times the host's end (its exit, or an ending signal) ended the groups; a turn whose
// agent went then was cut short by its host, not failed by its agent.
std::atomic<std::uint64_t> g_host_endings{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "read and written in a signal handler");

// How long the groups get to end at a normal exit before they are killed.
constexpr auto kExitGrace = std::chrono::seconds(1);
// How long a normal exit waits for the program's callbacks that are running on the library's
// threads when it begins.
constexpr auto kHostCallsGrace = std::chrono::seconds(1);

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool exited(pid_t pid) {
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return si.si_pid != 0;
}

void end_groups_at_exit() {
  // A process forked from the host without exec inherits this handler, not the children.
  if (::getpid() != g_owner.load()) return;
  // The agents' ends below wake the turns on them, whose events and releases must not reach a
  // program that is going away.
  rt::close_host_calls(kHostCallsGrace);
  // Before the table is read: a child is either in it, or adopted after this and ended by adopt.
  g_exiting.store(true);
  g_host_endings.fetch_add(1);
  pid_t pids[kSlots];
  std::size_t n = 0;
  for (auto& slot : g_slots) {
    if (const pid_t pid = slot.load(); pid > 0) pids[n++] = pid;
  }
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) ::kill(-pids[i], SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < n && all; ++i) all = exited(pids[i]);
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Also when the leader went by itself: what it started may still run in its group.
  for (std::size_t i = 0; i < n; ++i) ::kill(-pids[i], SIGKILL);
}

void end_groups_on_signal(int sig, siginfo_t* info, void* context);
constinit support::SignalChain<std::size(kEndingSignals)> g_chain(kEndingSignals, end_groups_on_signal);

void end_groups_on_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (::getpid() == g_owner.load()) {
    g_host_endings.fetch_add(1);
    for (auto& slot : g_slots) {
      if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
    }
  }
  // Then whatever the host had: its own handler, or the default action that ends it.
  g_chain.pass_on(sig, info, context);
  errno = saved;
}

void set_up() {
  g_owner.store(::getpid());
  // A host that ends with quick_exit, to leave its own teardown out, still ends its agents.
  if (std::atexit(end_groups_at_exit) != 0 || std::at_quick_exit(end_groups_at_exit) != 0) {
    log::warn(kProcess, "children: cannot end them at exit");
  }
  g_chain.install();
}

}  // namespace

void adopt(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, set_up);
  bool held = false;
  for (auto& slot : g_slots) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) {
      held = true;
      break;
    }
  }
  if (g_exiting.load()) {
    ::kill(-pid, SIGKILL);
  } else if (!held) {
    log::warn(kProcess, "pid={} too many children: its group is not ended with the host", pid);
  }
}

std::uint64_t host_endings() noexcept { return g_host_endings.load(); }

bool host_ended_since(std::uint64_t mark) noexcept { return g_exiting.load() || g_host_endings.load() != mark; }

void release(pid_t pid) {
  for (auto& slot : g_slots) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

}  // namespace garrul::core::process::children
