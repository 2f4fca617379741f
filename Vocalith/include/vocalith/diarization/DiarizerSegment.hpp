// One speech segment of one speaker slot on a diarizer timeline: the
// half-open frame range [startFrame, endFrame). Two segments are equal when
// slot, start and end are; they order by start, then end, then slot.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Uuid.hpp"

namespace vocalith {

class DiarizerSegment {
 public:
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool isFinalized,
                  float frameDurationSeconds, float confidence)
      : id_(Uuid::random()),
        speakerIndex_(speakerIndex),
        startFrame_(startFrame),
        endFrame_(endFrame),
        isFinalized_(isFinalized),
        frameDurationSeconds_(frameDurationSeconds),
        confidence_(confidence) {}
  // The frames nearest to the times (halves away from zero). Throws
  // std::invalid_argument when a quotient is not finite or does not fit 64 bits.
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool isFinalized,
                                   float frameDurationSeconds, float confidence);

  const Uuid& id() const { return id_; }
  std::int64_t speakerIndex() const { return speakerIndex_; }
  void setSpeakerIndex(std::int64_t index) { speakerIndex_ = index; }
  std::int64_t startFrame() const { return startFrame_; }
  void setStartFrame(std::int64_t frame) { startFrame_ = frame; }
  std::int64_t endFrame() const { return endFrame_; }
  void setEndFrame(std::int64_t frame) { endFrame_ = frame; }
  // True when the segment was reported as final when it was made.
  bool isFinalized() const { return isFinalized_; }
  void setIsFinalized(bool finalized) { isFinalized_ = finalized; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }
  // Mean value of the frames counted for the run.
  float confidence() const { return confidence_; }
  void setConfidence(float confidence) { confidence_ = confidence; }

  float startTime() const { return static_cast<float>(startFrame_) * frameDurationSeconds_; }
  float endTime() const { return static_cast<float>(endFrame_) * frameDurationSeconds_; }
  float duration() const { return static_cast<float>(endFrame_ - startFrame_) * frameDurationSeconds_; }
  std::int64_t frameCount() const { return endFrame_ - startFrame_; }
  // "Speaker <slot>".
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex_); }

  // Touching segments overlap too.
  bool overlaps(const DiarizerSegment& other) const {
    return endFrame_ >= other.startFrame_ && other.endFrame_ >= startFrame_;
  }
  // Spans both segments; nothing else changes.
  void merge(const DiarizerSegment& other);
  void extendEnd(std::int64_t frame) { endFrame_ = endFrame_ > frame ? endFrame_ : frame; }
  void extendStart(std::int64_t frame) { startFrame_ = startFrame_ < frame ? startFrame_ : frame; }

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame_ == b.startFrame_ && a.endFrame_ == b.endFrame_ && a.speakerIndex_ == b.speakerIndex_;
  }
  friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (a.startFrame_ != b.startFrame_) return a.startFrame_ < b.startFrame_;
    if (a.endFrame_ != b.endFrame_) return a.endFrame_ < b.endFrame_;
    return a.speakerIndex_ < b.speakerIndex_;
  }
  friend bool operator>(const DiarizerSegment& a, const DiarizerSegment& b) { return b < a; }
  friend bool operator<=(const DiarizerSegment& a, const DiarizerSegment& b) { return !(a > b); }
  friend bool operator>=(const DiarizerSegment& a, const DiarizerSegment& b) { return !(a < b); }

 private:
  Uuid id_;
  std::int64_t speakerIndex_;
  std::int64_t startFrame_;
  std::int64_t endFrame_;
  bool isFinalized_;
  float frameDurationSeconds_;
  float confidence_;
};

}  // namespace vocalith
