/*
 * Creates a zero-filled sample buffer and reports its counters under one mutex; two successive
 * calls may still see different moments.
 */
#include "vocalith/asr/AudioBuffer.hpp"

#include <algorithm>

namespace vocalith {

// A negative capacity becomes 0 in storage and counter alike.
AudioBuffer::AudioBuffer(std::int64_t capacity)
    : logger_("AudioBuffer"),
      buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

std::int64_t AudioBuffer::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::int64_t AudioBuffer::writePosition() const {
  std::lock_guard lock(mutex_);
  return writePosition_;
}

std::int64_t AudioBuffer::readPosition() const {
  std::lock_guard lock(mutex_);
  return readPosition_;
}

}  // namespace vocalith
