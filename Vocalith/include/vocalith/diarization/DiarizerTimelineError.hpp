// A prediction matrix whose value count is not a multiple of the speaker count.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

// Two static factories build the error, one per kind; both fill the same two numbers, so only the
// kind tells which matrix was misaligned.
enum class DiarizerTimelineErrorKind { misalignedFinalizedPredictions, misalignedTentativePredictions };

class DiarizerTimelineError : public ErrorInfo<DiarizerTimelineError, DiarizerTimelineErrorKind> {
 public:
  static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t numSpeakers) {
    // The lambda captures the arguments by reference, so it is valid only while this call runs.
    return make(Kind::misalignedFinalizedPredictions, [&](DiarizerTimelineError& e) {
      e.count_ = count;
      e.numSpeakers_ = numSpeakers;
    });
  }
  static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t numSpeakers) {
    return make(Kind::misalignedTentativePredictions, [&](DiarizerTimelineError& e) {
      e.count_ = count;
      e.numSpeakers_ = numSpeakers;
    });
  }

  std::int64_t count() const { return count_; }
  std::int64_t numSpeakers() const { return numSpeakers_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  // Counts single values, not rows: 10 values for 4 speakers make 2 full rows with 2 left over.
  std::int64_t count_ = 0;
  std::int64_t numSpeakers_ = 0;
};

}  // namespace vocalith
