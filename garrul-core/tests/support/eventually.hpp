#pragma once

// Waiting for what another thread or process does, with a deadline long enough for a loaded
// machine.

#include <chrono>
#include <thread>

namespace garrul_test {

// Whether `holds` becomes true within `timeout`.
template <class P>
bool eventually(P holds, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace garrul_test
