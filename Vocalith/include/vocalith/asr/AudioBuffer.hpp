// The record of a fixed-capacity ring buffer of audio samples that also
// remembers which stretches have been processed. Nothing in the recognizer
// fills or reads one yet; the record exists with its storage layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class AudioBuffer {
 public:
  // A zero-filled ring of `capacity` sample slots.
  explicit AudioBuffer(std::int64_t capacity);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t count() const;
  std::int64_t writePosition() const;
  std::int64_t readPosition() const;

 private:
  struct ChunkInfo {
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    std::chrono::system_clock::time_point timestamp;
  };

  mutable std::mutex mutex_;
  const AppLogger logger_;
  std::vector<float> buffer_;
  const std::int64_t capacity_;
  std::int64_t writePosition_ = 0;
  std::int64_t readPosition_ = 0;
  std::int64_t count_ = 0;
  std::vector<ChunkInfo> processedChunks_;
};

}  // namespace vocalith
