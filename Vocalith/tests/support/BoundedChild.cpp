/*
 * Forks, runs the body in the child and turns whatever ends that child into one int, while the
 * parent polls so that it can give up at the deadline.
 */
#include "support/BoundedChild.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <thread>

namespace vocalith::testsupport {

namespace {

// The sanitizers reserve far more address space than the bound.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MURMELO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURMELO_SANITIZED 1
#endif
#ifdef MURMELO_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

int exitStatusInChild(const std::function<int()>& body, std::chrono::seconds deadline) {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) {
    if (!kSanitized) {
      // Two shifted left by 30 is 2,147,483,648 bytes, set as both soft and hard limit.
      // Allocations past it fail, and a std::bad_alloc leaving the body becomes status 3.
      const rlimit limit{std::size_t{2} << 30, std::size_t{2} << 30};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    int status = 1;
    try {
      status = body();
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // With WNOHANG, 0 means the child still runs.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by SIGSEGV (11) gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vocalith::testsupport
