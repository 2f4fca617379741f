/*
 * Keeps a database of speakers keyed by id and matches embeddings against it by cosine distance:
 * one near enough to a stored speaker updates that speaker, and a distant one founds a new
 * numbered speaker if its speech lasted long enough. lock_ guards the map and the two id counters;
 * nearestLocked(), updateExistingSpeaker(), createNewSpeaker(), removeLocked() and resetLocked()
 * expect their caller to hold it already. Speakers are handed out as shared pointers, so a caller
 * and the database refer to the same object. New ids are decimal numbers counted up from
 * nextSpeakerId_, next to whatever ids callers bring in themselves.
 */
#include "vocalith/diarization/SpeakerManager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "diarization/DecimalId.hpp"
#include "diarization/TextForms.hpp"
#include "vocalith/diarization/SpeakerUtilities.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

using diarization_text::floatText;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kUpdateAlpha = 0.9f;

float sumOfSquares(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

// Stops at the largest 64-bit value, where v + 1 would be signed overflow and so undefined
// behaviour. Ids supplied by callers can bring the counter that high.
std::int64_t successor(std::int64_t v) { return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1; }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : logger_(LogCategory::speakerManager),
      speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// Scans the whole database and needs lock_ held, shared or exclusive. Only a strictly smaller
// distance replaces the best so far, so the first of two equal speakers in map order wins. An
// empty database, or one where every distance is infinite, gives a null speaker with an infinite
// distance; callers must test the pointer.
SpeakerManager::Nearest SpeakerManager::nearestLocked(std::span<const float> embedding) const {
  Nearest nearest{nullptr, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding());
    if (distance < nearest.distance) nearest = {speaker, distance};
  }
  return nearest;
}

// --- assignment -----------------------------------------------------------------

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                       std::optional<float> threshold) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return nullptr;
  }
  // Unit length lets cosineDistance() skip its square roots when the stored embedding has unit
  // length too.
  const std::vector<float> normalized = l2Normalized(embedding);
  const float limit = threshold.value_or(speakerThreshold());
  // Exclusive from the search on, because the search and the update or creation after it must be
  // one step: with a lock taken only for the change, two threads hearing the same new voice could
  // both find no match and create two speakers.
  std::unique_lock lock(lock_);
  const Nearest nearest = nearestLocked(normalized);
  // The limit itself does not match here, unlike in findSpeaker(): with a limit of 0.65, a
  // distance of 0.64 updates the speaker and 0.65 goes on to the creation below.
  if (nearest.speaker && nearest.distance < limit) {
    updateExistingSpeaker(nearest.speaker->id(), normalized, speechDuration, nearest.distance);
    return nearest.speaker;
  }
  // No speaker was near enough. Speech shorter than the minimum gets no speaker at all, so callers
  // must expect null for short segments as well as for a wrong embedding size.
  if (speechDuration >= minSpeechDuration()) {
    const std::string id = createNewSpeaker(normalized, std::nullopt, false, speechDuration, nearest.distance);
    return speakerDatabase_.at(id);
  }
  logger_.debug("Audio segment too short (" + floatText(speechDuration) + "s) to create new speaker");
  return nullptr;
}

// Credits a matched segment to its speaker in one of two ways, depending on the distance. Needs
// lock_ held exclusively.
void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding,
                                           float speechDuration, float distance) {
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.error("Speaker " + id + " not found in database");
    return;
  }
  Speaker& speaker = *it->second;
  // embeddingThreshold() decides whether a match may also move the speaker's embedding. With a
  // speaker threshold of 0.65 and an embedding threshold of 0.45, a distance of 0.3 reaches
  // updateMainEmbedding(), while 0.5 only adds its duration below.
  if (distance < embeddingThreshold()) {
    // An embedding without energy has no direction to learn from; the speaker is then left as it
    // was.
    if (sumOfSquares(embedding) > Speaker::energyFloor) {
      speaker.updateMainEmbedding(embedding, Uuid::random(), speechDuration, kUpdateAlpha);
    }
  } else {
    // The match is too loose to change the embedding, but the speech still counts, and the fresh
    // time keeps removeInactiveSpeakers() from taking the speaker for an idle one.
    speaker.setDuration(speaker.duration() + speechDuration);
    speaker.setUpdatedAt(SpeakerClock::now());
  }
}

// Inserts a speaker under the next free number and returns its id; needs lock_ held exclusively.
// Without a name it becomes "Speaker " plus the id. distanceToClosest serves the log line only.
std::string SpeakerManager::createNewSpeaker(std::span<const float> embedding, std::optional<std::string> name,
                                             bool isPermanent, float speechDuration, float distanceToClosest) {
  const std::vector<float> normalized = l2Normalized(embedding);
  // Known speakers loaded by a caller may hold the next number already.
  while (speakerDatabase_.count(std::to_string(nextSpeakerId_)) &&
         nextSpeakerId_ < std::numeric_limits<std::int64_t>::max()) {
    // If the next number is 3 and "3" and "4" are taken, the loop leaves 5: the new speaker gets
    // "5", the highest number becomes 5 and the next one 6.
    highestSpeakerId_ = std::max(highestSpeakerId_, nextSpeakerId_);
    ++nextSpeakerId_;
  }
  const std::string id = std::to_string(nextSpeakerId_);
  highestSpeakerId_ = std::max(highestSpeakerId_, nextSpeakerId_);
  nextSpeakerId_ = successor(nextSpeakerId_);
  const SpeakerTime now = SpeakerClock::now();
  auto speaker = std::make_shared<Speaker>(id, name ? std::move(*name) : "Speaker " + id, normalized, speechDuration,
                                           now, now, isPermanent);
  // The founding embedding also opens the raw history, so that the history accounts for the
  // current embedding from the start.
  speaker->addRawEmbedding(RawEmbedding(Uuid::random(), normalized, now));
  speakerDatabase_[id] = std::move(speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + floatText(distanceToClosest) + ")");
  return id;
}

// --- known speakers ---------------------------------------------------------------

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  // Must come before the lock below: resetDatabase() takes lock_ itself and would block on a lock
  // this thread already held.
  if (mode == SpeakerInitializationMode::reset) resetDatabase(preserveIfPermanent);
  std::unique_lock lock(lock_);
  std::int64_t highest = 0;
  for (const auto& given : speakers) {
    const std::string& id = given->id();
    const std::size_t size = given->currentEmbedding().size();
    // Embeddings of different sizes cannot be compared, cosineDistance() answering infinity for
    // them, so such a speaker could not be matched.
    if (size != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " + std::to_string(size));
      continue;
    }
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
      // Stores the caller's pointer, not a copy: later changes through either side show on both.
      // The entries of the list must not be null, as they are dereferenced above without a test.
      speakerDatabase_[id] = given;
    } else {
      // Looks at the stored speaker's permanence; that of the given one plays no part.
      const bool protectedSpeaker = preserveIfPermanent && it->second->isPermanent();
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          // Each continue in this switch moves on to the next given speaker, so a skipped one
          // neither counts towards the highest number nor gets logged as initialized.
          continue;
        case SpeakerInitializationMode::merge:
          if (protectedSpeaker) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + id +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          it->second->mergeWith(*given, given->name());
          break;
        // Even after a reset an id can be present: a permanent speaker was kept, or the list names
        // the id twice. In the second case the later entry wins, unless the earlier one is
        // permanent and preserved.
        case SpeakerInitializationMode::overwrite:
        case SpeakerInitializationMode::reset:
          if (protectedSpeaker) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          it->second = given;
          break;
      }
    }
    if (const auto number = detail::decimalId(id)) highest = std::max(highest, *number);
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given->rawEmbeddings().size()) +
                 " raw embeddings");
  }
  // Both counters restart from the speakers taken in by this call: "2" and "7" make the next
  // number 8, and an empty list makes it 1. Numbers held by other speakers in the database are not
  // counted, which createNewSpeaker() makes up for by stepping over taken ones.
  highestSpeakerId_ = highest;
  nextSpeakerId_ = successor(highest);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// --- searches ---------------------------------------------------------------------

SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                  std::optional<float> threshold) const {
  // Searches without changing anything, so a shared lock is enough. The embedding need not be
  // normalized, since cosineDistance() divides by the lengths where they matter. The limit is
  // inclusive, and a miss returns no id and an infinite distance.
  const float limit = threshold.value_or(speakerThreshold());
  std::shared_lock lock(lock_);
  const Nearest nearest = nearestLocked(embedding);
  if (nearest.speaker && nearest.distance <= limit) return {nearest.speaker->id(), nearest.distance};
  return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                                std::optional<float> threshold) const {
  const float limit = threshold.value_or(speakerThreshold());
  std::vector<std::pair<std::string, float>> matches;
  std::shared_lock lock(lock_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding());
    if (distance <= limit) matches.emplace_back(id, distance);
  }
  // Nearest first; the stable sort leaves equal distances in the order of the database.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(SpeakerPredicate predicate) const {
  std::vector<std::string> ids;
  std::shared_lock lock(lock_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    // The predicate runs while lock_ is held, so it must not call back into methods of this
    // manager that lock.
    if (predicate(*speaker)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::pair<std::string, std::string>> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                                    bool excludeIfBothPermanent) const {
  // Compares each pair of speakers once, which grows with the square of their number. The distance
  // must be below the limit, not equal to it.
  const float limit = threshold.value_or(speakerThreshold());
  std::vector<std::pair<std::string, std::string>> pairs;
  std::shared_lock lock(lock_);
  std::vector<std::shared_ptr<Speaker>> list;
  for (const auto& entry : speakerDatabase_) list.push_back(entry.second);
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const Speaker& a = *list[i];
      const Speaker& b = *list[j];
      const bool bPermanent = b.isPermanent();
      if (excludeIfBothPermanent && a.isPermanent() && bPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
        continue;
      }
      const float distance = SpeakerUtilities::cosineDistance(a.currentEmbedding(), b.currentEmbedding());
      if (distance < limit) {
        // Pairs are ordered as mergeSpeaker() takes them: the one to dissolve first, the one to
        // keep second. A permanent b is kept; otherwise a is, permanent or not. Three close
        // speakers "1", "2" and "3", none permanent, give (2,1), (3,1) and (3,2), so after the
        // second merge the last pair names a speaker that is gone, and mergeSpeaker() then does
        // nothing.
        pairs.emplace_back(bPermanent ? std::pair(a.id(), b.id()) : std::pair(b.id(), a.id()));
      }
    }
  }
  return pairs;
}

// --- permanence, merges and removals ------------------------------------------------

void SpeakerManager::markSpeakerAsPermanent(const std::string& id) {
  // Permanence is only a flag on the speaker. It protects in calls that ask for it through
  // keepIfPermanent, preserveIfPermanent or keepPermanent; with those false a permanent speaker is
  // removed like the others.
  std::unique_lock lock(lock_);
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second->setIsPermanent(true);
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(lock_);
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second->setIsPermanent(false);
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  std::optional<std::string> newName, bool preserveIfPermanent) {
  // Without this test the speaker would be merged into itself and then erased.
  if (source == destination) return;
  std::unique_lock lock(lock_);
  const auto from = speakerDatabase_.find(source);
  const auto to = speakerDatabase_.find(destination);
  if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
  // Only the source is tested, since it is the one that disappears; a permanent destination can
  // still take in others.
  if (preserveIfPermanent && from->second->isPermanent()) return;
  to->second->mergeWith(*from->second, std::move(newName));
  // Comes last because mergeWith() reads the source through this iterator.
  speakerDatabase_.erase(from);
}

// Needs lock_ held exclusively. The id is read again for the log after the erase, so it must not
// be a reference to the key stored in the map.
void SpeakerManager::removeLocked(const std::string& id, bool keepIfPermanent) {
  const auto it = speakerDatabase_.find(id);
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second->isPermanent()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  removeLocked(id, keepIfPermanent);
}

void SpeakerManager::removeInactiveSpeakers(SpeakerTime cutoff, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  // Iterates over a copy because erasing from the map would invalidate the iterator standing on
  // the erased entry. The copy also keeps id and the speaker alive for the log line.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    // A speaker updated exactly at the cutoff stays.
    if (!(speaker->updatedAt() < cutoff) || (keepIfPermanent && speaker->isPermanent())) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " due to inactivity");
  }
}

// Turns an age into a point in time: 60 seconds removes those last updated more than a minute ago.
// Takes no lock here, as the overload it calls does.
void SpeakerManager::removeInactiveSpeakers(double seconds, bool keepIfPermanent) {
  const auto interval = std::chrono::duration_cast<SpeakerClock::duration>(std::chrono::duration<double>(seconds));
  removeInactiveSpeakers(SpeakerClock::now() - interval, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(SpeakerPredicate predicate, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  // A copy again, so that erasing does not disturb the loop. As in findSpeakers(), the predicate
  // runs under the lock, here an exclusive one.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    if (!predicate(*speaker) || (keepIfPermanent && speaker->isPermanent())) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " based on predicate");
  }
}

// --- reads ------------------------------------------------------------------------

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(lock_);
  return speakerDatabase_.count(id) != 0;
}

std::int64_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(lock_);
  return static_cast<std::int64_t>(speakerDatabase_.size());
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> ids;
  for (const auto& entry : speakerDatabase_) ids.push_back(entry.first);
  // Ids sort as text, not as numbers: "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::sortedSpeakerIds() const { return speakerIds(); }

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (speaker->isPermanent()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::speakers() const {
  std::shared_lock lock(lock_);
  // Copies the map but not the speakers: later insertions and removals do not reach the copy,
  // while changes to a speaker do.
  return speakerDatabase_;
}

std::vector<std::shared_ptr<Speaker>> SpeakerManager::speakerList() const {
  std::shared_lock lock(lock_);
  std::vector<std::shared_ptr<Speaker>> list;
  for (const auto& entry : speakerDatabase_) list.push_back(entry.second);
  return list;
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(lock_);
  const auto it = speakerDatabase_.find(id);
  // The shared pointer keeps the speaker usable after it leaves the database.
  return it == speakerDatabase_.end() ? nullptr : it->second;
}

// --- upserts and resets -----------------------------------------------------------

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  // Hands over every value the other overload takes, but not the name, which that overload has no
  // parameter for.
  upsertSpeaker(speaker.id(), speaker.currentEmbedding(), speaker.duration(), speaker.rawEmbeddings(),
                speaker.updateCount(), speaker.createdAt(), speaker.updatedAt(), speaker.isPermanent());
}

void SpeakerManager::upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
  // Overwrites the values of a stored speaker in place, so pointers held by callers see the new
  // ones, or else inserts a new speaker.
  std::unique_lock lock(lock_);
  if (const auto it = speakerDatabase_.find(id); it != speakerDatabase_.end()) {
    Speaker& existing = *it->second;
    existing.setCurrentEmbedding(std::vector<float>(currentEmbedding.begin(), currentEmbedding.end()));
    existing.setDuration(duration);
    existing.setRawEmbeddings(std::move(rawEmbeddings));
    existing.setUpdateCount(updateCount);
    existing.setUpdatedAt(updatedAt.value_or(SpeakerClock::now()));
    // Permanence can be gained here but not lost; revokePermanence() and clearAllPermanence() take
    // it away. The stored name and creation time also stay as they were, and createdAt counts only
    // for an insertion.
    existing.setIsPermanent(existing.isPermanent() || isPermanent);
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // The id doubles as the name of a speaker inserted this way.
  auto speaker = std::make_shared<Speaker>(id, id, currentEmbedding, duration, createdAt.value_or(SpeakerClock::now()),
                                           updatedAt.value_or(SpeakerClock::now()), isPermanent);
  speaker->setRawEmbeddings(std::move(rawEmbeddings));
  speaker->setUpdateCount(updateCount);
  speakerDatabase_[id] = std::move(speaker);
  if (const auto number = detail::decimalId(id)) {
    // The counters only ever rise here: with 5 as the next number, inserting "9" makes it 10,
    // while inserting "2" leaves it at 5.
    highestSpeakerId_ = std::max(highestSpeakerId_, *number);
    nextSpeakerId_ = std::max(nextSpeakerId_, successor(*number));
  }
  logger_.info("Inserted new speaker: " + id);
}

// Needs lock_ held exclusively. A full reset starts numbering at 1 again, so ids given out earlier
// can return for other speakers.
void SpeakerManager::resetLocked(bool keepPermanent) {
  if (!keepPermanent) {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  } else {
    std::int64_t highest = 0;
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
      if (!it->second->isPermanent()) {
        // erase() returns the iterator after the removed entry, so the loop must not advance a
        // second time.
        it = speakerDatabase_.erase(it);
        continue;
      }
      if (const auto number = detail::decimalId(it->first)) highest = std::max(highest, *number);
      ++it;
    }
    // Numbering goes on after the highest number kept: if "3" is the only numbered permanent
    // speaker, the next is 4, even if 12 had been given out before.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::resetDatabase(bool keepPermanent) {
  std::unique_lock lock(lock_);
  resetLocked(keepPermanent);
}

void SpeakerManager::clearAllPermanence() {
  std::unique_lock lock(lock_);
  for (const auto& entry : speakerDatabase_) entry.second->setIsPermanent(false);
}

// --- segments and statistics --------------------------------------------------------

bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& from, const std::string& to) {
  std::unique_lock lock(lock_);
  const auto source = speakerDatabase_.find(from);
  const auto destination = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  // Works on a copy of the history and writes it back through the setter. Nothing has been changed
  // yet if the segment turns out to be missing.
  std::vector<RawEmbedding> sourceHistory = source->second->rawEmbeddings();
  const auto entry = std::find_if(sourceHistory.begin(), sourceHistory.end(),
                                  [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
  if (entry == sourceHistory.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Copied out before the erase, which invalidates the iterator.
  const RawEmbedding moved = *entry;
  sourceHistory.erase(entry);
  source->second->setRawEmbeddings(std::move(sourceHistory));
  // Read only after the source is written back: if from and to are the same speaker, the entry
  // then moves to the end of its history instead of appearing twice.
  std::vector<RawEmbedding> destinationHistory = destination->second->rawEmbeddings();
  destinationHistory.push_back(moved);
  destination->second->setRawEmbeddings(std::move(destinationHistory));
  logger_.info("\u2705 Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

SpeakerManager::GlobalStatistics SpeakerManager::globalStatistics() const {
  std::shared_lock lock(lock_);
  // Also keeps the average below from dividing by zero speakers.
  if (speakerDatabase_.empty()) return {};
  GlobalStatistics stats;
  std::int64_t updates = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    stats.totalDuration += speaker->duration();
    updates += speaker->updateCount();
    if (!speaker->rawEmbeddings().empty()) ++stats.speakersWithHistory;
  }
  stats.speakerCount = static_cast<std::int64_t>(speakerDatabase_.size());
  // Average number of updates per speaker, with 10 counting as full confidence: 3 speakers with 12
  // updates in all give 4 / 10 = 0.4. The log shows the value before the cap, so 45 updates are
  // logged as 1.50 and returned as 1.
  const float confidence = (static_cast<float>(updates) / static_cast<float>(stats.speakerCount)) / 10.0f;
  logger_.info(fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.2f}, With history: {}",
                           stats.speakerCount, stats.totalDuration, confidence, stats.speakersWithHistory));
  stats.averageConfidence = std::min(confidence, 1.0f);
  return stats;
}

}  // namespace vocalith
