// A cancellation token: one flag shared by all its copies. Setting it once
// marks every copy cancelled for good and wakes every task waiting for it.
//
// Thread safety: copies, and one shared token, may be used from any threads at once.
#pragma once

#include <memory>

#include "garrul/core/rt/task.hpp"
#include "garrul/core/rt/wait.hpp"

namespace garrul::core::rt {

class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once the flag is set (at once when it already is).
  detail::SingleAwaiter cancelled() const;

  // Both copies share one flag.
  bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

  detail::Selectable& selectable() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until either token is set; returns 0 or 1 for the one seen first
// (random when both already are).
Task<int> first_cancelled(CancellationToken a, CancellationToken b);

}  // namespace garrul::core::rt
