// One stretch of speech of one speaker, on the caller's time axis. Made by the
// segmentation-and-embedding diarizer and by the offline diarizer. Two
// segments are told apart by their id, which every construction makes afresh.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vocalith/foundation/Uuid.hpp"

namespace vocalith {

class TimedSpeakerSegment {
 public:
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                      float qualityScore)
      : id_(Uuid::random()),
        speakerId_(std::move(speakerId)),
        embedding_(std::move(embedding)),
        startTimeSeconds_(startTimeSeconds),
        endTimeSeconds_(endTimeSeconds),
        qualityScore_(qualityScore) {}

  const Uuid& id() const { return id_; }
  // The speaker's id in the speaker database.
  const std::string& speakerId() const { return speakerId_; }
  // The embedding of the chunk-local speaker that produced the segment, as the model gave it.
  const std::vector<float>& embedding() const { return embedding_; }
  float startTimeSeconds() const { return startTimeSeconds_; }
  float endTimeSeconds() const { return endTimeSeconds_; }
  // Never negative.
  float qualityScore() const { return qualityScore_; }
  float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  Uuid id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

}  // namespace vocalith
