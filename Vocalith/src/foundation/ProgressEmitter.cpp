/*
 * Feeds progress values to one stream at a time, from startStream() to finishStream() or
 * failStream(). One mutex guards the state, so reports may come from any thread; those outside
 * that span are dropped.
 */
#include "vocalith/foundation/ProgressEmitter.hpp"

namespace vocalith {

AsyncStream<double> ProgressEmitter::startStream() {
  std::lock_guard lock(mutex_);
  // A second start during a run joins the existing stream and sends no new zero.
  if (streamStorage_) return *streamStorage_;
  auto [stream, continuation] = AsyncStream<double>::makeStream();
  streamStorage_.emplace(stream);
  continuation_.emplace(continuation);
  isActive_ = true;
  continuation_->yield(0.0);
  return stream;
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  // Not-a-number passes unchanged: both comparisons are false for it.
  if (progress <= 0.0) {
    progress = 0.0;
  } else if (progress > 1.0) {
    progress = 1.0;
  }
  continuation_->yield(progress);
}

void ProgressEmitter::finishStream() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish();
  }
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

// Sends no final 1.0, so a failed run does not look complete. The reset lets startStream() begin
// afresh.
void ProgressEmitter::failStream(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(std::move(error));
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

}  // namespace vocalith
