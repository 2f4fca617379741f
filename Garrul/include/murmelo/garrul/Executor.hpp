// Where an awaiting consumer of an event stream is resumed: the app's main queue, or a manual
// queue in tests. The app adapts its own queue to this interface.
#pragma once

#include <functional>

namespace murmelo::garrul {

// Thread safety: post() may be called from any thread, concurrently.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `work` later, on the executor's own thread. Never runs it inside post().
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace murmelo::garrul
