// The process-wide task runtime: a pool of worker threads (one per core)
// with an I/O readiness driver and timers, created by the first call that
// needs it and never torn down.
#pragma once

#include <cstddef>

#include "garrul/core/rt/executor.hpp"

namespace garrul::core::rt {

// The pool's executor; creates the runtime on the first call. Throws
// std::runtime_error ("cannot create the task runtime: ...") when the pool
// cannot be built; the next call then tries again.
Executor& runtime();

std::size_t worker_count();

// True on the pool's own worker threads (not inside `block_on` on another thread).
bool on_worker_thread() noexcept;

}  // namespace garrul::core::rt
