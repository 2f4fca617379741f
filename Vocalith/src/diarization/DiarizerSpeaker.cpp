/*
 * Keeps one speaker's segments in two lists, finalized and tentative, beside an optional name and
 * an index. Segments are appended to either list, and commitTentativeSegments moves tentative ones
 * over to the finalized list. Each member function here takes mutex_ for its whole body and the
 * getters return copies, so a single call sees a consistent state, but a sequence of calls can be
 * interleaved with other threads. The helpers at the top take no lock and rely on their caller to
 * hold it.
 */
#include "vocalith/diarization/DiarizerSpeaker.hpp"

namespace vocalith {

namespace {

float durationSum(const std::vector<DiarizerSegment>& segments) {
  float sum = 0;
  for (const auto& s : segments) sum += s.duration();
  return sum;
}

std::int64_t frameSum(const std::vector<DiarizerSegment>& segments) {
  std::int64_t sum = 0;
  for (const auto& s : segments) sum += s.frameCount();
  return sum;
}

// Copies the last element before removing it, because pop_back destroys it; an empty list gives no
// value.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
  if (list.empty()) return std::nullopt;
  DiarizerSegment last = list.back();
  list.pop_back();
  return last;
}

}  // namespace

std::optional<std::string> DiarizerSpeaker::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}
std::int64_t DiarizerSpeaker::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}
void DiarizerSpeaker::setIndex(std::int64_t index) {
  std::lock_guard lock(mutex_);
  index_ = index;
}
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard lock(mutex_);
  return finalizedSegments_;
}
// Replaces the whole list as given: neither the order nor each segment's isFinalized flag is
// checked.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  finalizedSegments_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard lock(mutex_);
  return tentativeSegments_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  tentativeSegments_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegmentsFrom(std::size_t first) const {
  std::lock_guard lock(mutex_);
  // Keeps the iterator below from going past the end. With 5 segments, first 3 returns the last
  // two, and 5 or more returns none.
  if (first >= finalizedSegments_.size()) return {};
  return {finalizedSegments_.begin() + static_cast<std::ptrdiff_t>(first), finalizedSegments_.end()};
}

std::string DiarizerSpeaker::displayName() const {
  std::lock_guard lock(mutex_);
  // Reads the fields directly, since calling name() or index() would lock mutex_ a second time.
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
  std::lock_guard lock(mutex_);
  return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}
std::int64_t DiarizerSpeaker::segmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(finalizedSegments_.size());
}
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(tentativeSegments_.size());
}
// The last tentative segment wins over any finalized one. Latest means last in the list; times are
// not compared.
std::optional<DiarizerSegment> DiarizerSpeaker::latestSegment() const {
  std::lock_guard lock(mutex_);
  if (!tentativeSegments_.empty()) return tentativeSegments_.back();
  if (!finalizedSegments_.empty()) return finalizedSegments_.back();
  return std::nullopt;
}
// A plain sum over both lists, so segments that overlap in time are counted twice.
float DiarizerSpeaker::speechDuration() const {
  std::lock_guard lock(mutex_);
  return durationSum(finalizedSegments_) + durationSum(tentativeSegments_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationSum(finalizedSegments_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationSum(tentativeSegments_);
}
std::int64_t DiarizerSpeaker::speechFrameCount() const {
  std::lock_guard lock(mutex_);
  return frameSum(finalizedSegments_) + frameSum(tentativeSegments_);
}
std::int64_t DiarizerSpeaker::finalizedSpeechFrameCount() const {
  std::lock_guard lock(mutex_);
  return frameSum(finalizedSegments_);
}
std::int64_t DiarizerSpeaker::tentativeSpeechFrameCount() const {
  std::lock_guard lock(mutex_);
  return frameSum(tentativeSegments_);
}

// The call decides the list here and in appendTentative, whatever the segment's own flag says;
// append goes by the flag.
void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  finalizedSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  tentativeSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::append(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  (segment.isFinalized() ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::lock_guard lock(mutex_);
  return popBack(finalizedSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::lock_guard lock(mutex_);
  return popBack(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool finalized) {
  std::lock_guard lock(mutex_);
  return popBack(finalized ? finalizedSegments_ : tentativeSegments_);
}
// Takes from the same list as latestSegment, so repeated calls use up the tentative segments
// before they touch the finalized ones.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastSegment() {
  std::lock_guard lock(mutex_);
  if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
  return popBack(finalizedSegments_);
}
void DiarizerSpeaker::clearSegments() {
  std::lock_guard lock(mutex_);
  finalizedSegments_.clear();
  tentativeSegments_.clear();
}
void DiarizerSpeaker::clearTentativeSegments(bool keepingCapacity) {
  std::lock_guard lock(mutex_);
  // clear keeps the allocated memory for the next round of segments, while swapping with an empty
  // vector releases it.
  if (keepingCapacity) {
    tentativeSegments_.clear();
  } else {
    std::vector<DiarizerSegment>().swap(tentativeSegments_);
  }
}
// Without minFrames all tentative segments move over, in order. With it, shorter ones are
// discarded for good: a minimum of 5 and lengths 3, 5 and 8 commits the last two.
void DiarizerSpeaker::commitTentativeSegments(std::optional<std::int64_t> minFrames) {
  std::lock_guard lock(mutex_);
  for (auto& segment : tentativeSegments_) {
    if (minFrames && segment.frameCount() < *minFrames) continue;
    finalizedSegments_.push_back(std::move(segment));
  }
  // Removes both the moved-from segments and the skipped ones, so nothing tentative is left after
  // a commit.
  tentativeSegments_.clear();
}

}  // namespace vocalith
