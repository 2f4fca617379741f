/*
 * Turns per-frame speaker probabilities, stored row by row with one value per speaker slot, into
 * speech segments held by the speaker of each slot. Public methods take the mutex and work through
 * Locked on shared predictions, a frame count, the speaker map and one StreamingState per slot. A
 * chunk passes through updateSegments twice: finalized rows first, whose closing state is kept for
 * the next chunk, then tentative rows, which start from that state and discard their own. The
 * finalized frame count has to advance between the passes, because each numbers its frames from
 * it. Tentative segments are therefore rebuilt with every chunk.
 */
#include "vocalith/diarization/DiarizerTimeline.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
namespace {

// Marks a frame or speaker for which nothing is stored. NaN compares unequal even to itself, so
// callers have to test with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An incomplete last row is dropped: 10 values for 4 speakers give 2 rows. A speaker count of zero
// or less gives 0 instead of a division by zero.
std::int64_t rowsOf(std::size_t values, std::int64_t numSpeakers) {
  return numSpeakers > 0 ? static_cast<std::int64_t>(values) / numSpeakers : 0;
}

}  // namespace

std::function<bool(const DiarizerSpeaker&)> DiarizerTimeline::predicate(KeptOnReset policy) {
  switch (policy) {
    case KeptOnReset::nothing: return [](const DiarizerSpeaker&) { return false; };
    case KeptOnReset::namedSpeakers: return [](const DiarizerSpeaker& s) { return s.name().has_value(); };
    case KeptOnReset::allSpeakers: return [](const DiarizerSpeaker&) { return true; };
    case KeptOnReset::speakersWithoutSegments: return [](const DiarizerSpeaker& s) { return !s.hasSegments(); };
    case KeptOnReset::speakersWithSegments: return [](const DiarizerSpeaker& s) { return s.hasSegments(); };
  }
  // Reached only if the policy holds a value without a case above; no speaker is kept then.
  return [](const DiarizerSpeaker&) { return false; };
}

// A negative speaker count is raised to zero before the cast, which would otherwise turn it into a
// huge vector size.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), states_(static_cast<std::size_t>(std::max<std::int64_t>(config.numSpeakers, 0))) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(config) {
  // The delegated constructor has already set up the config and the slot states that this call
  // needs. Misaligned predictions make the construction throw.
  loadPredictions(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> predictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(predictions), {}, config, isComplete) {}

// --- locked forwarding ------------------------------------------------------------

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock. With maxStoredFrames set it holds just the newest rows, so
  // its first row need not be frame 0.
  return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard lock(mutex_);
  return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::lock_guard lock(mutex_);
  // Counts the frames finalized since the last reset, including those whose predictions have been
  // trimmed away.
  return numFinalizedFrames_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
  std::lock_guard lock(mutex_);
  return rowsOf(tentativePredictions_.size(), config_.numSpeakers);
}
std::int64_t DiarizerTimeline::numFrames() const {
  std::lock_guard lock(mutex_);
  return numFinalizedFrames_ + rowsOf(tentativePredictions_.size(), config_.numSpeakers);
}
float DiarizerTimeline::finalizedDuration() const {
  std::lock_guard lock(mutex_);
  return static_cast<float>(numFinalizedFrames_) * config_.frameDurationSeconds;
}
float DiarizerTimeline::tentativeDuration() const {
  std::lock_guard lock(mutex_);
  return static_cast<float>(rowsOf(tentativePredictions_.size(), config_.numSpeakers)) * config_.frameDurationSeconds;
}
float DiarizerTimeline::duration() const {
  std::lock_guard lock(mutex_);
  // Both parts are read under one lock, so no chunk can move frames from one to the other in
  // between.
  const std::int64_t frames = numFinalizedFrames_ + rowsOf(tentativePredictions_.size(), config_.numSpeakers);
  return static_cast<float>(frames) * config_.frameDurationSeconds;
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::lock_guard lock(mutex_);
  // The map is copied but its pointers are shared: the caller gets the timeline's own speaker
  // objects.
  return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
  // The lock covers only the copying of the map; the copied pointers keep the speakers alive while
  // they are queried afterwards.
  const SpeakerMap snapshot = speakers();
  return std::any_of(snapshot.begin(), snapshot.end(), [](const auto& entry) { return entry.second->hasSegments(); });
}
float DiarizerTimeline::finalizedProbability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  // Locked wants a mutable timeline, but the method called on it is const and only reads.
  return Locked(const_cast<DiarizerTimeline&>(*this)).finalizedProbability(speaker, frame);
}
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  return Locked(const_cast<DiarizerTimeline&>(*this)).tentativeProbability(speaker, frame);
}
void DiarizerTimeline::setSpeakers(const SpeakerMap& speakers) {
  withLock([&](Locked& t) { t.setSpeakers(speakers); });
}
DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  return withLock([&](Locked& t) { return t.addChunk(chunk); });
}
DiarizerTimelineUpdate DiarizerTimeline::addChunk(std::vector<float> finalizedPredictions,
                                                  std::vector<float> tentativePredictions) {
  return withLock(
      [&](Locked& t) { return t.addChunk(std::move(finalizedPredictions), std::move(tentativePredictions)); });
}
void DiarizerTimeline::loadPredictions(std::vector<float> finalized, std::vector<float> tentative, bool keepingSpeakers,
                                       bool isComplete) {
  withLock(
      [&](Locked& t) { t.loadPredictions(std::move(finalized), std::move(tentative), keepingSpeakers, isComplete); });
}
void DiarizerTimeline::finalize() {
  withLock([](Locked& t) { t.finalize(); });
}
void DiarizerTimeline::reset(bool keepingSpeakers) {
  withLock([&](Locked& t) { t.reset(keepingSpeakers); });
}
void DiarizerTimeline::reset(SpeakerPredicate keep) {
  withLock([&](Locked& t) { t.reset(keep); });
}
void DiarizerTimeline::reset(KeptOnReset policy) {
  const auto keep = predicate(policy);
  withLock([&](Locked& t) { t.reset(SpeakerPredicate(keep)); });
}
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speaker(std::optional<std::int64_t> slot,
                                                           std::optional<std::string> name) {
  return withLock([&](Locked& t) { return t.speaker(slot, std::move(name)); });
}
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                              std::optional<std::int64_t> slot, bool resettingSlot) {
  return withLock([&](Locked& t) { return t.setSpeaker(std::move(speaker), slot, resettingSlot); });
}
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t slot, bool resettingSlot) {
  // A slot out of range is answered without the lock.
  if (slot < 0 || slot >= config_.numSpeakers) return nullptr;
  return withLock([&](Locked& t) { return t.removeSpeaker(slot, resettingSlot); });
}

// --- reads under the lock -----------------------------------------------------------

std::int64_t DiarizerTimeline::Locked::numTentativeFrames() const {
  return rowsOf(t_.tentativePredictions_.size(), t_.config_.numSpeakers);
}

bool DiarizerTimeline::Locked::hasSegments() const {
  return std::any_of(t_.speakers_.begin(), t_.speakers_.end(),
                     [](const auto& entry) { return entry.second->hasSegments(); });
}

float DiarizerTimeline::Locked::finalizedProbability(std::int64_t speaker, std::int64_t frame) const {
  const std::int64_t n = t_.config_.numSpeakers;
  const auto stored = static_cast<std::int64_t>(t_.finalizedPredictions_.size());
  // Counts back from the end of the store, because trimming removes rows at the front. With 2
  // speakers, 100 finalized frames and 20 stored values, frame 95 begins at 20 + (95 - 100) * 2 =
  // 10, while frame 89 gives -2 and so NaN.
  const std::int64_t row = stored + (frame - t_.numFinalizedFrames_) * n;
  if (row < 0 || row >= stored || speaker < 0 || speaker >= n) return kNaN;
  return t_.finalizedPredictions_[static_cast<std::size_t>(row + speaker)];
}

float DiarizerTimeline::Locked::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  const std::int64_t n = t_.config_.numSpeakers;
  // Tentative frames are numbered on from the finalized ones. With 100 finalized frames and 2
  // speakers, frame 103 begins at value 6 and frame 99 falls before the first row.
  const std::int64_t row = (frame - t_.numFinalizedFrames_) * n;
  if (row < 0 || row >= static_cast<std::int64_t>(t_.tentativePredictions_.size()) || speaker < 0 || speaker >= n) {
    return kNaN;
  }
  return t_.tentativePredictions_[static_cast<std::size_t>(row + speaker)];
}

// --- speakers -------------------------------------------------------------------------

void DiarizerTimeline::Locked::setSpeakers(const SpeakerMap& speakers) {
  SpeakerMap kept;
  for (const auto& [slot, speaker] : speakers) {
    // Null speakers and slots out of range are left out, so code that walks the map can
    // dereference each entry.
    if (inRange(slot) && speaker) kept.emplace(slot, speaker);
  }
  t_.speakers_ = std::move(kept);
  // Keeps each speaker's index equal to its map key. The slot states are untouched, so an open run
  // goes on under the speaker now in its slot.
  for (const auto& [slot, speaker] : t_.speakers_) speaker->setIndex(slot);
}

// Picks the lowest slot without a speaker: with 0 and 2 taken it returns 1. The result is empty
// once all slots are taken.
std::optional<std::int64_t> DiarizerTimeline::Locked::freeSlot() const {
  for (std::int64_t slot = 0; slot < t_.config_.numSpeakers; ++slot) {
    if (!t_.speakers_.count(slot)) return slot;
  }
  return std::nullopt;
}

DiarizerSpeaker& DiarizerTimeline::Locked::speakerFor(std::int64_t slot) {
  // Indexing inserts a null entry for a missing slot, and the next line must fill it at once.
  // Speakers thus appear with their first segment, unnamed, and a silent slot gets none.
  auto& entry = t_.speakers_[slot];
  if (!entry) entry = std::make_shared<DiarizerSpeaker>(Uuid::random(), slot, std::nullopt);
  return *entry;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::Locked::speaker(std::optional<std::int64_t> slot,
                                                                   std::optional<std::string> name) {
  // Without a slot the lowest free one is used; if there is none, the result is null.
  if (!slot) slot = freeSlot();
  if (!slot || !inRange(*slot)) return nullptr;
  if (const auto it = t_.speakers_.find(*slot); it != t_.speakers_.end()) {
    // setName is called even when no name was passed, so asking for an occupied slot is more than
    // a lookup.
    it->second->setName(std::move(name));
    return it->second;
  }
  auto created = std::make_shared<DiarizerSpeaker>(Uuid::random(), *slot, std::move(name));
  t_.speakers_[*slot] = created;
  return created;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::Locked::setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                      std::optional<std::int64_t> slot,
                                                                      bool resettingSlot) {
  if (!slot) slot = freeSlot();
  if (!speaker || !slot || !inRange(*slot)) return nullptr;
  const auto index = static_cast<std::size_t>(*slot);
  // Without the reset the slot's state stays, and a run that is open will close into the new
  // speaker.
  if (resettingSlot) {
    StreamingState& state = t_.states_[index];
    const auto old = t_.speakers_.find(*slot);
    if (state.isSpeaking && old != t_.speakers_.end() && old->second != speaker) {
      // The segment of the open run (its flushed tentative form) moves to the new speaker.
      const auto latest = old->second->latestSegment();
      // Only a segment that starts at or after the open run belongs to it. With a run open since
      // frame 40, a latest segment starting at 40 moves, while one starting at 10 stays with the
      // old speaker.
      if (latest && latest->startFrame() >= state.startFrame) {
        if (auto moved = old->second->popLastSegment()) speaker->append(std::move(*moved));
      }
    }
    // Has to follow the move above, which reads the open run from this state. Clearing it also
    // forgets the last closed segment, so the next speech starts a segment of its own instead of
    // extending that one.
    state = StreamingState{};
  }
  t_.speakers_[*slot] = speaker;
  speaker->setIndex(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::Locked::removeSpeaker(std::int64_t slot, bool resettingSlot) {
  if (!inRange(slot)) return nullptr;
  // The state is cleared even if no speaker holds the slot.
  if (resettingSlot) t_.states_[static_cast<std::size_t>(slot)] = StreamingState{};
  const auto it = t_.speakers_.find(slot);
  if (it == t_.speakers_.end()) return nullptr;
  // The pointer is taken out before the erase destroys its map entry. Later speech in this slot
  // creates a fresh speaker through speakerFor.
  auto removed = std::move(it->second);
  t_.speakers_.erase(it);
  return removed;
}

// --- chunks -----------------------------------------------------------------------

void DiarizerTimeline::Locked::checkAlignment(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
  const std::int64_t n = t_.config_.numSpeakers;
  const auto aligned = [n](std::size_t count) {
    // With zero speakers only an empty vector is aligned, which also keeps the modulo away from
    // zero. With 3 speakers, 6 values pass and 7 throw.
    return n == 0 ? count == 0 : static_cast<std::int64_t>(count) % n == 0;
  };
  if (!aligned(finalized.size())) {
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized.size()), n);
  }
  if (!aligned(tentative.size())) {
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative.size()), n);
  }
}

DiarizerTimelineUpdate DiarizerTimeline::Locked::addChunk(std::vector<float> finalizedPredictions,
                                                          std::vector<float> tentativePredictions) {
  const std::int64_t n = t_.config_.numSpeakers;
  // Rows are counted before the vectors are moved into the chunk. Rounding down hides nothing,
  // since the other overload still rejects a vector with an incomplete row.
  const std::int64_t finalizedRows = rowsOf(finalizedPredictions.size(), n);
  const std::int64_t tentativeRows = rowsOf(tentativePredictions.size(), n);
  return addChunk(DiarizerChunkResult(t_.numFinalizedFrames_, std::move(finalizedPredictions), finalizedRows,
                                      std::move(tentativePredictions), tentativeRows));
}

DiarizerTimelineUpdate DiarizerTimeline::Locked::addChunk(const DiarizerChunkResult& chunk) {
  // Comes before any change, so a chunk that throws here leaves the timeline as it was.
  checkAlignment(chunk.finalizedPredictions(), chunk.tentativePredictions());
  const std::int64_t n = t_.config_.numSpeakers;
  // Counts beyond the rows present are a caller's error; they are not read past.
  const std::int64_t finalizedRows =
      std::clamp<std::int64_t>(chunk.finalizedFrameCount(), 0, rowsOf(chunk.finalizedPredictions().size(), n));
  const std::int64_t tentativeRows =
      std::clamp<std::int64_t>(chunk.tentativeFrameCount(), 0, rowsOf(chunk.tentativePredictions().size(), n));

  t_.finalizedPredictions_.insert(t_.finalizedPredictions_.end(), chunk.finalizedPredictions().begin(),
                                  chunk.finalizedPredictions().end());
  // Replaced, not appended: the new tentative rows supersede those of the previous chunk.
  t_.tentativePredictions_ = chunk.tentativePredictions();
  // Drops what the previous chunk listed as tentative. Segments still pending live on in the slot
  // states, and the finalized pass lists them again.
  for (const auto& entry : t_.speakers_) entry.second->clearTentativeSegments(true);
  std::map<std::int64_t, std::size_t> noted;
  for (const auto& [slot, speaker] : t_.speakers_) {
    // Remembers how many finalized segments each speaker had, to tell the new ones apart later: 5
    // before and 7 after means that those at 5 and 6 are reported. A withdrawal takes back only
    // segments of the current pass, so the count cannot sink below this mark.
    noted[slot] = static_cast<std::size_t>(speaker->finalizedSegmentCount());
  }

  updateSegments(chunk.finalizedPredictions(), finalizedRows, true, false);
  // Must stand between the two passes. With 100 frames before and 10 new ones, the finalized pass
  // numbers 100 to 109 and the tentative pass has to begin at 110.
  t_.numFinalizedFrames_ += finalizedRows;
  updateSegments(chunk.tentativePredictions(), tentativeRows, false, true);
  trimStoredPredictions();

  std::vector<DiarizerSegment> finalized;
  std::vector<DiarizerSegment> tentative;
  for (const auto& [slot, speaker] : t_.speakers_) {
    const auto it = noted.find(slot);
    // A speaker created during this chunk has no noted count, so its finalized segments are
    // reported from the first.
    auto added = speaker->finalizedSegmentsFrom(it == noted.end() ? 0 : it->second);
    finalized.insert(finalized.end(), added.begin(), added.end());
    auto current = speaker->tentativeSegments();
    tentative.insert(tentative.end(), current.begin(), current.end());
  }
  return DiarizerTimelineUpdate(std::move(finalized), std::move(tentative), chunk);
}

void DiarizerTimeline::Locked::loadPredictions(std::vector<float> finalized, std::vector<float> tentative,
                                               bool keepingSpeakers, bool isComplete) {
  // Checked before the reset, so misaligned input throws without losing the present contents.
  checkAlignment(finalized, tentative);
  const std::int64_t n = t_.config_.numSpeakers;
  // Sets the frame count to zero, from which the first pass numbers its frames.
  reset(keepingSpeakers);
  t_.finalizedPredictions_ = std::move(finalized);
  t_.tentativePredictions_ = std::move(tentative);
  const std::int64_t finalizedRows = rowsOf(t_.finalizedPredictions_.size(), n);
  // This pass reads the stored vector itself, so trimming has to wait until it is done.
  updateSegments(t_.finalizedPredictions_, finalizedRows, true, false);
  t_.numFinalizedFrames_ = finalizedRows;
  updateSegments(t_.tentativePredictions_, rowsOf(t_.tentativePredictions_.size(), n), false, true);
  if (isComplete) {
    // Trims the stored predictions itself, hence no trim on this path.
    finalize();
  } else {
    trimStoredPredictions();
  }
}

void DiarizerTimeline::Locked::finalize() {
  // Tentative rows become finalized as they are. No new pass runs, because the tentative pass has
  // already built their segments.
  t_.finalizedPredictions_.insert(t_.finalizedPredictions_.end(), t_.tentativePredictions_.begin(),
                                  t_.tentativePredictions_.end());
  t_.numFinalizedFrames_ += rowsOf(t_.tentativePredictions_.size(), t_.config_.numSpeakers);
  t_.tentativePredictions_.clear();
  for (const auto& entry : t_.speakers_) entry.second->commitTentativeSegments(t_.config_.minFramesOn);
  // A pending segment was listed as tentative and is committed now: it is no
  // longer there to be continued or reported again.
  for (StreamingState& state : t_.states_) {
    if (state.pending) {
      state.pending.reset();
      // Without this, a run soon after would reuse the old start. If a pending segment 10 to 20 is
      // committed and speech resumes at 22 with minFramesOff 5, the new segment would begin at 10
      // again.
      state.lastSegment.reset();
    }
  }
  trimStoredPredictions();
}

void DiarizerTimeline::Locked::trimStoredPredictions() {
  if (!t_.config_.maxStoredFrames) return;
  // The limit is in frames but the store is in values: 500 frames of 4 speakers keep 2000 values,
  // and 2100 stored values lose the oldest 100, or 25 rows. The finalized frame count stays, so
  // frame numbers do not shift.
  const std::int64_t keep = *t_.config_.maxStoredFrames * t_.config_.numSpeakers;
  const std::int64_t excess = static_cast<std::int64_t>(t_.finalizedPredictions_.size()) - keep;
  if (excess > 0)
    t_.finalizedPredictions_.erase(t_.finalizedPredictions_.begin(), t_.finalizedPredictions_.begin() + excess);
}

// --- resets -----------------------------------------------------------------------

void DiarizerTimeline::Locked::resetCommon() {
  t_.finalizedPredictions_.clear();
  t_.tentativePredictions_.clear();
  t_.numFinalizedFrames_ = 0;
  // Fresh states for all slots end open runs and drop pending segments. The speaker map is left to
  // the two callers, which treat it differently.
  t_.states_.assign(static_cast<std::size_t>(std::max<std::int64_t>(t_.config_.numSpeakers, 0)), StreamingState{});
}

void DiarizerTimeline::Locked::reset(bool keepingSpeakers) {
  resetCommon();
  if (keepingSpeakers) {
    // The speaker objects stay the same, so pointers held elsewhere remain connected to the
    // timeline.
    for (const auto& entry : t_.speakers_) entry.second->clearSegments();
  } else {
    t_.speakers_.clear();
  }
}

void DiarizerTimeline::Locked::reset(SpeakerPredicate keep) {
  resetCommon();
  // Every speaker is judged before any is cleared.
  SpeakerMap kept;
  for (const auto& [slot, speaker] : t_.speakers_) {
    if (keep(*speaker)) kept.emplace(slot, speaker);
  }
  // Only kept speakers are cleared. One that is dropped keeps its segments for whoever still holds
  // a pointer to it.
  for (const auto& entry : kept) entry.second->clearSegments();
  t_.speakers_ = std::move(kept);
}

// --- the segmentation pass ----------------------------------------------------------

void DiarizerTimeline::Locked::updateSegments(const std::vector<float>& predictions, std::int64_t frameCount,
                                              bool finalized, bool flush) {
  // Follows each slot through the rows: a run opens above the onset threshold, lasts while the
  // value stays at or above the offset threshold, then closes into a segment, joins the previous
  // one or is dropped as too short.
  const DiarizerTimelineConfig& c = t_.config_;
  const std::int64_t n = c.numSpeakers;
  // A finalized pass without rows still settles the pending segments.
  if (n <= 0 || (frameCount == 0 && !flush && !finalized)) return;
  const std::int64_t base = t_.numFinalizedFrames_;
  // A segment ending before this frame can no longer be joined by later speech. With base 100, 50
  // frames, pads 2 and 3 and minFramesOff 5 it is 140: the next chunk's earliest start is 148,
  // which is 9 frames after an end at 139. An end at 140 or later stays pending.
  const std::int64_t boundary = base + frameCount - (c.onsetPadFrames + c.offsetPadFrames + c.minFramesOff);

  for (std::int64_t slot = 0; slot < n; ++slot) {
    // Works on a copy, so the tentative pass can continue an open run without disturbing the state
    // that the next chunk starts from.
    StreamingState state = t_.states_[static_cast<std::size_t>(slot)];
    // Finalized segments this pass has added to the slot's speaker: the only
    // ones a withdrawal may take back, since none of them is reported yet.
    std::int64_t addedFinal = 0;

    const auto confidence = [&] {
      // Mean probability of the active frames: 0.9, 0.7 and 0.8 give 0.8. Padding and bridged gaps
      // are not counted.
      return state.activeFrameCount >= 1 ? state.activitySum / static_cast<float>(state.activeFrameCount) : 0.0f;
    };
    const auto commitPending = [&] {
      DiarizerSegment segment = *state.pending;
      state.pending.reset();
      segment.setIsFinalized(true);
      speakerFor(slot).appendFinalized(std::move(segment));
      ++addedFinal;
    };
    // Takes back the last closed segment when a new run continues it. In a tentative pass it is in
    // the speaker's tentative list; in a finalized pass it is either pending or was finalized
    // earlier in the same pass.
    const auto withdraw = [&] {
      if (!finalized) {
        if (const auto it = t_.speakers_.find(slot); it != t_.speakers_.end()) it->second->popLastTentative();
      } else if (state.pending) {
        state.pending.reset();
      } else if (addedFinal > 0) {
        speakerFor(slot).popLastFinalized();
        --addedFinal;
      }
    };
    const auto clearRun = [&] {
      state.isSpeaking = false;
      state.activitySum = 0;
      state.activeFrameCount = 0;
    };

    for (std::int64_t f = 0; f < frameCount; ++f) {
      const std::int64_t a = base + f;
      // Values lie frame by frame: with 4 speakers, frame 3 of slot 2 is element 14.
      const float p = predictions[static_cast<std::size_t>(f * n + slot)];
      if (!state.isSpeaking) {
        // A value equal to the threshold does not open a run, and neither does NaN, for which the
        // comparison is false.
        if (!(p > c.onsetThreshold)) continue;
        // Padding cannot reach before the start: with a pad of 3, speech found at frame 1 starts
        // at 0.
        const std::int64_t start = std::max<std::int64_t>(0, a - c.onsetPadFrames);
        // The gap is measured between padded edges. With a previous end at 50, speech at 57 and a
        // pad of 2, the gap is 5 and a minFramesOff of 5 still joins them. Overlapping pads give a
        // negative gap, which joins too.
        if (state.lastSegment && start - state.lastSegment->end <= c.minFramesOff) {
          withdraw();
          state.startFrame = state.lastSegment->start;
          state.activeFrameCount = state.lastSegment->activeFrameCount + 1;
          state.activitySum = state.lastSegment->activitySum + p;
        } else {
          // A later run: the pending segment can no longer be continued.
          if (finalized && state.pending) commitPending();
          state.startFrame = start;
          state.activeFrameCount = 1;
          state.activitySum = p;
        }
        state.isSpeaking = true;
      } else if (p >= c.offsetThreshold) {
        state.activeFrameCount += 1;
        state.activitySum += p;
      } else {
        // Here a is the first frame below the threshold: with speech in frames 10 to 14 and a pad
        // of 2, the end is 17.
        const std::int64_t end = a + c.offsetPadFrames;
        // The length includes padding and must exceed minFramesOn, so 10 to 17 is dropped at a
        // minimum of 7. A joined run passes, as it ends later than the segment it took back, which
        // had already passed.
        if (end - state.startFrame <= c.minFramesOn) {
          clearRun();
          continue;
        }
        const bool isFinal = finalized && end < boundary;
        DiarizerSegment segment(slot, state.startFrame, end, isFinal, c.frameDurationSeconds, confidence());
        // Kept across chunks so that a later run can resume this segment with its start, sum and
        // count.
        state.lastSegment = ClosedSegmentStats{state.startFrame, end, state.activitySum, state.activeFrameCount};
        if (finalized && !isFinal) {
          // Inside the finalization margin: settled by a later pass.
          state.pending = std::move(segment);
        } else {
          speakerFor(slot).append(std::move(segment));
          if (isFinal) ++addedFinal;
        }
        // Comes last because the segment and its saved statistics are built from these sums.
        clearRun();
      }
    }

    const std::int64_t flushEnd = base + frameCount + c.offsetPadFrames;
    // Lists a run still open at the end of the data as tentative, even when there are no tentative
    // rows. The minimum length is not tested here; finalize passes minFramesOn on when it commits.
    if (flush && state.isSpeaking && state.startFrame < flushEnd) {
      speakerFor(slot).append(
          DiarizerSegment(slot, state.startFrame, flushEnd, false, c.frameDurationSeconds, confidence()));
    }
    if (finalized) {
      if (state.pending) {
        // A pending segment left here was not continued by any run. One ending at 140 waits while
        // the boundary is 140 and is committed once ten more frames move it to 150.
        if (state.pending->endFrame() < boundary) {
          commitPending();
        } else {
          // Still inside the margin: listed as tentative once more.
          speakerFor(slot).appendTentative(*state.pending);
        }
      }
      // Must come after the pending segment is settled, since the state is moved away.
      t_.states_[static_cast<std::size_t>(slot)] = std::move(state);
    }
  }
}

}  // namespace vocalith
