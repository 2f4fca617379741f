// Calls into the program that hosts the library (its callbacks). None starts once the program
// has begun to exit: what the program's callbacks reach may already be gone by then, and the
// library starts no new work of its own for it either.
//
// Thread safety: any thread may make host calls and close them, at once.
#pragma once

#include <chrono>

namespace garrul::core::rt {

// Held around one call into the host. Admitted unless host calls were closed; a call that is not
// admitted must not be made. Nests on one thread.
class HostCall {
 public:
  HostCall() noexcept;
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  bool admitted() const noexcept { return admitted_; }

 private:
  bool admitted_;
};

// The host has begun to exit: no host call is admitted from now on. Waits, at most `bound`, for
// the calls that other threads are making at that moment (the caller's own, when it exits from
// inside a callback, are not waited for).
void close_host_calls(std::chrono::milliseconds bound) noexcept;

// Whether the host has begun to exit (host calls are closed).
bool host_exiting() noexcept;

}  // namespace garrul::core::rt
