// Where the typed streams' decoding tasks run: a few threads of the client's own, shared by every
// stream, so that opening a typed stream starts no thread.
#pragma once

#include "murmelo/garrul/Executor.hpp"

namespace murmelo::garrul {

// The process's decoding executor, started on first use and never stopped (a task may still be
// finishing while the process exits). Thread safety: post() from any thread.
Executor& decodeExecutor();

}  // namespace murmelo::garrul
