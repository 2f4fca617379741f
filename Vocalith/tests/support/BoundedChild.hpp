// Code that may wait for good or grow without end, run where it cannot hold
// up the test or fill the machine.
#pragma once

#include <chrono>
#include <functional>

namespace vocalith::testsupport {

// Runs `body` in a child process with its address space bounded (2 GiB; not
// under a sanitizer, which reserves far more). The child's exit status (3
// when `body` threw, 128 + the signal when one ended it); -1 when it was
// still running after `deadline` (it is then killed); -2 when it could not
// be started.
int exitStatusInChild(const std::function<int()>& body, std::chrono::seconds deadline);

}  // namespace vocalith::testsupport
