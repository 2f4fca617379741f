// Where coroutines of the core resume.
//
// Every coroutine runs on one executor: the process-wide pool (its worker
// threads) or the calling thread of a blocking call. Whatever wakes a waiting
// coroutine posts its handle to the executor it was waiting on, so a coroutine
// never migrates between the two and never resumes under someone else's lock.
#pragma once

#include <coroutine>
#include <functional>

namespace garrul::core::rt {

// Thread safety: post and execute may be called from any threads at once.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::coroutine_handle<> handle) = 0;
  virtual void execute(std::function<void()> fn) = 0;
};

// The executor that runs the current thread's coroutines: the blocking call's
// own executor inside `block_on`, otherwise the pool (created on first use).
Executor& current_executor();

// True on the pool's worker threads and inside `block_on`.
bool in_runtime();

}  // namespace garrul::core::rt
