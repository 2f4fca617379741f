// The result model of the streaming diarizers. A diarizer hands the timeline,
// chunk by chunk, per-frame activity values of every speaker slot: finalized
// rows that never change and tentative rows that the next chunk replaces. The
// timeline keeps the matrices, turns them into segments per slot (thresholds,
// pad frames, minimum lengths, gap bridging), keeps one DiarizerSpeaker per
// slot that produced speech or was assigned by a caller, and reports per
// chunk which segments became final and which are tentative. It also serves
// whole recordings, slot assignment for enrolment, resets and look-ups.
//
// Segments are closed in finalized rows; one whose end lies within the last
// onsetPadFrames + offsetPadFrames + minFramesOff frames of the finalized rows
// could still be continued by the next chunk, so it stays pending for its
// slot: it is listed as tentative until a later chunk either continues it or
// moves past it, and then reported among that chunk's finalized segments.
// Every segment is reported as final exactly once; finalize() commits what is
// still pending or tentative.
//
// Thread safety: every operation may be called from any thread. The timeline
// guards its fields with one lock; readers and operations each take it for
// their whole duration, so each is atomic with respect to the others. Inside
// that lock the timeline calls into one speaker at a time (each speaker has
// a lock of its own): the order is always timeline, then speaker, never the
// reverse. A diarizer that holds its own lock enters the timeline's (lock
// order: diarizer, timeline, speaker). withLock() runs several steps under one
// hold of the lock; code running there, or under a speaker's lock, must not
// call the timeline's own operations (they would wait for themselves). The
// speakers handed out are shared objects whose segments keep changing with
// later chunks; config() is fixed and read without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/function_ref.hpp"
#include "vocalith/diarization/DiarizerChunkResult.hpp"
#include "vocalith/diarization/DiarizerSegment.hpp"
#include "vocalith/diarization/DiarizerSpeaker.hpp"
#include "vocalith/diarization/DiarizerTimelineConfig.hpp"
#include "vocalith/diarization/DiarizerTimelineError.hpp"

namespace vocalith {

class DiarizerTimeline {
 public:
  using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;
  using SpeakerPredicate = support::function_ref<bool(const DiarizerSpeaker&)>;

  // Which speakers survive a reset.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };
  // The predicate of each policy: none, those with a name, all, those without
  // segments and those with segments (judged before anything is cleared).
  static std::function<bool(const DiarizerSpeaker&)> predicate(KeptOnReset policy);

  // Empty. numSpeakers must not be negative.
  explicit DiarizerTimeline(DiarizerTimelineConfig config = {});
  // A timeline loaded from whole matrices (loadPredictions without keeping
  // speakers). Throws DiarizerTimelineError for a misaligned matrix.
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::vector<float> predictions, DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }

  // --- reads (each under the lock) ---
  // The stored finalized rows: all of them unless maxStoredFrames is set.
  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  // Finalized frames since creation or the last reset: the next finalized frame's index.
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;
  SpeakerMap speakers() const;
  // Whether any speaker holds a segment (the speakers are asked outside the lock).
  bool hasSegments() const;
  // The stored finalized value of an absolute frame; NaN for frames not
  // finalized yet, trimmed away, or a slot past the last.
  float finalizedProbability(std::int64_t speaker, std::int64_t frame) const;
  // The tentative value of an absolute frame; NaN outside the tentative rows.
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

  // --- operations (each under the lock) ---
  // Keeps the entries of slots 0 … numSpeakers − 1 and sets each kept speaker's index to its slot.
  void setSpeakers(const SpeakerMap& speakers);
  // Adds one chunk of model output. Throws DiarizerTimelineError, changing nothing, for a misaligned matrix.
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // The same, with the start frame and the row counts taken from the timeline and the matrices.
  DiarizerTimelineUpdate addChunk(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions);
  // Rebuilds the timeline from whole matrices (the alignment check first).
  void loadPredictions(std::vector<float> finalized, std::vector<float> tentative, bool keepingSpeakers,
                       bool isComplete);
  // Commits everything tentative: the tentative rows become finalized and
  // every speaker's tentative segments of at least minFramesOn frames move
  // to its finalized list.
  void finalize();
  // Matrices, frame counter and slot states start afresh; speakers stay in
  // their slots with no segments (true) or leave (false).
  void reset(bool keepingSpeakers);
  // As reset(true) for the speakers the predicate accepts (asked once each,
  // before anything is cleared); the others leave.
  void reset(SpeakerPredicate keep);
  void reset(KeptOnReset policy);
  // The speaker of a slot (the lowest free one when absent), named (an absent
  // name clears it), created when the slot is empty. Null for a slot out of
  // range, or when no slot is free.
  std::shared_ptr<DiarizerSpeaker> speaker(std::optional<std::int64_t> slot, std::optional<std::string> name);
  // Places a caller's speaker in a slot (the lowest free one when absent).
  // resettingSlot moves the slot's open run to it and starts the slot afresh.
  // Null, changing nothing, for a slot out of range or when no slot is free.
  std::shared_ptr<DiarizerSpeaker> setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                              std::optional<std::int64_t> slot, bool resettingSlot);
  // Takes the slot's speaker out (resettingSlot starts the slot afresh).
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t slot, bool resettingSlot);

  class Locked;
  // Runs `body` with the lock held; `body` receives the operations above as
  // one group, so that no other call runs between its steps.
  template <typename Body>
  decltype(auto) withLock(Body&& body);

 private:
  // The last run of a slot that was closed and emitted.
  struct ClosedSegmentStats {
    std::int64_t start = 0;
    std::int64_t end = 0;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
  };
  // The segmentation state of a slot after the last finalized pass.
  struct StreamingState {
    std::int64_t startFrame = 0;
    bool isSpeaking = false;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    std::optional<ClosedSegmentStats> lastSegment;
    // Closed inside the finalization margin: may still be continued.
    std::optional<DiarizerSegment> pending;
  };

  const DiarizerTimelineConfig config_;
  mutable std::mutex mutex_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  SpeakerMap speakers_;
  std::int64_t numFinalizedFrames_ = 0;
  std::vector<StreamingState> states_;
};

// The timeline's operations for one hold of its lock (see withLock). Valid
// only inside the body it was handed to.
class DiarizerTimeline::Locked {
 public:
  const DiarizerTimelineConfig& config() const { return t_.config_; }
  const std::vector<float>& finalizedPredictions() const { return t_.finalizedPredictions_; }
  const std::vector<float>& tentativePredictions() const { return t_.tentativePredictions_; }
  std::int64_t numFinalizedFrames() const { return t_.numFinalizedFrames_; }
  std::int64_t numTentativeFrames() const;
  const SpeakerMap& speakers() const { return t_.speakers_; }
  bool hasSegments() const;
  float finalizedProbability(std::int64_t speaker, std::int64_t frame) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

  void setSpeakers(const SpeakerMap& speakers);
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  DiarizerTimelineUpdate addChunk(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions);
  void loadPredictions(std::vector<float> finalized, std::vector<float> tentative, bool keepingSpeakers,
                       bool isComplete);
  void finalize();
  void reset(bool keepingSpeakers);
  void reset(SpeakerPredicate keep);
  std::shared_ptr<DiarizerSpeaker> speaker(std::optional<std::int64_t> slot, std::optional<std::string> name);
  std::shared_ptr<DiarizerSpeaker> setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                              std::optional<std::int64_t> slot, bool resettingSlot);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t slot, bool resettingSlot);

 private:
  friend class DiarizerTimeline;
  explicit Locked(DiarizerTimeline& timeline) : t_(timeline) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void checkAlignment(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
  // One segmentation pass over `frameCount` rows from the current frame counter.
  void updateSegments(const std::vector<float>& predictions, std::int64_t frameCount, bool finalized, bool flush);
  void trimStoredPredictions();
  void resetCommon();
  std::optional<std::int64_t> freeSlot() const;
  bool inRange(std::int64_t slot) const { return slot >= 0 && slot < t_.config_.numSpeakers; }
  DiarizerSpeaker& speakerFor(std::int64_t slot);

  DiarizerTimeline& t_;
};

template <typename Body>
decltype(auto) DiarizerTimeline::withLock(Body&& body) {
  std::lock_guard lock(mutex_);
  Locked locked(*this);
  return std::forward<Body>(body)(locked);
}

}  // namespace vocalith
