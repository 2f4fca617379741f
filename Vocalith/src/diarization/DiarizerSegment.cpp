/*
 * Creates speaker segments from times in seconds, widens them on merge and words the error for
 * prediction counts that do not divide evenly among the speakers.
 */
#include "vocalith/diarization/DiarizerSegment.hpp"

#include <algorithm>

#include "diarization/NearestFrame.hpp"
#include "vocalith/diarization/DiarizerTimelineError.hpp"

namespace vocalith {

// --- segment --------------------------------------------------------------------

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool isFinalized,
                                           float frameDurationSeconds, float confidence) {
  // With 0.08 s frames, 0.8 s to 2.0 s becomes frames 10 to 25. frameDurationSeconds must not be
  // 0, as both times are divided by it.
  return DiarizerSegment(speakerIndex, detail::nearestFrame(startTime / frameDurationSeconds),
                         detail::nearestFrame(endTime / frameDurationSeconds), isFinalized, frameDurationSeconds,
                         confidence);
}

// Takes the outer bounds, so a gap is filled: 0 to 10 merged with 20 to 30 gives 0 to 30. Speaker
// and confidence are neither compared nor changed.
void DiarizerSegment::merge(const DiarizerSegment& other) {
  startFrame_ = std::min(startFrame_, other.startFrame_);
  endFrame_ = std::max(endFrame_, other.endFrame_);
}

// --- error ----------------------------------------------------------------------

std::string DiarizerTimelineError::describe() const {
  const char* which = kind() == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative";
  return std::string("The number of ") + which + " predictions (" + std::to_string(count_) +
         ") isn't a multiple of the speaker count (" + std::to_string(numSpeakers_) + ").";
}

}  // namespace vocalith
