// The speaker of one slot of a diarizer timeline: an id, an optional name,
// the slot it occupies and its finalized and tentative segments, each list in
// order of appending (time order when the timeline appends).
//
// Thread safety: shared by reference between its timeline, the diarizer that
// owns the timeline and any caller. Each speaker guards its fields with a lock
// of its own: every accessor and operation is atomic by itself; a
// read-modify-write through two of them is not. The timeline calls into a
// speaker while it holds its own lock, never the other way round: nothing that
// runs under a speaker's lock reaches the timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vocalith/diarization/DiarizerSegment.hpp"
#include "vocalith/foundation/Uuid.hpp"

namespace vocalith {

class DiarizerSpeaker {
 public:
  explicit DiarizerSpeaker(Uuid id = Uuid::random(), std::int64_t index = 0,
                           std::optional<std::string> name = std::nullopt)
      : id_(id), name_(std::move(name)), index_(index) {}
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const Uuid& id() const { return id_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  // The slot the speaker occupies in its timeline.
  std::int64_t index() const;
  void setIndex(std::int64_t index);
  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);
  // The finalized segments from position `first` on (none when the list is shorter).
  std::vector<DiarizerSegment> finalizedSegmentsFrom(std::size_t first) const;

  // The name when one is set (even empty), else "Speaker <index>".
  std::string displayName() const;
  std::string description() const { return displayName(); }
  bool hasSegments() const;
  std::int64_t segmentCount() const;
  std::int64_t finalizedSegmentCount() const;
  std::int64_t tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> latestSegment() const;
  // Sums of the segments' durations (seconds) and frame counts.
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  std::int64_t speechFrameCount() const;
  std::int64_t finalizedSpeechFrameCount() const;
  std::int64_t tentativeSpeechFrameCount() const;

  void appendFinalized(DiarizerSegment segment);
  void appendTentative(DiarizerSegment segment);
  // To the finalized list when the segment is finalized, else to the tentative list.
  void append(DiarizerSegment segment);
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLast(bool finalized);
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> popLastSegment();
  void clearSegments();
  void clearTentativeSegments(bool keepingCapacity = false);
  // Drops tentative segments shorter than minFrames (when given), then moves
  // the rest, in order and unchanged, to the end of the finalized list.
  void commitTentativeSegments(std::optional<std::int64_t> minFrames = std::nullopt);

 private:
  const Uuid id_;
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  std::int64_t index_;
  std::vector<DiarizerSegment> finalizedSegments_;
  std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace vocalith
