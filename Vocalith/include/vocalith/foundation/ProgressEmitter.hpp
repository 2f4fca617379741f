// Publishes the progress of one long operation as a stream of fractions from
// 0.0 to 1.0. At most one stream exists at a time: it is made on first demand,
// fed with fractions and ended once; the next demand makes a fresh one.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "vocalith/foundation/AsyncStream.hpp"

namespace vocalith {

class ProgressEmitter {
 public:
  // The current stream; a new one (starting with 0.0) when there is none.
  AsyncStream<double> startStream();
  // Writes the value, clamped to 0...1, while a stream is active.
  void report(double progress);
  // Ends the active stream normally after a final 1.0.
  void finishStream();
  // Ends the current stream with the error.
  void failStream(std::exception_ptr error);

  bool isActive() const;

 private:
  mutable std::mutex mutex_;
  std::optional<AsyncStream<double>::Continuation> continuation_;
  std::optional<AsyncStream<double>> streamStorage_;
  bool isActive_ = false;
};

}  // namespace vocalith
