// The speaker database of the segmentation-and-embedding diarizer: known
// speakers by identifier, assignment of new embeddings to the nearest speaker
// (or a new one), refinement, and the operations that curate the database.
// Identifiers of speakers it creates are "1", "2", …; a caller's identifier
// that is a decimal integer (optional sign, digits, 64 bits) moves the
// counters. Nothing raises: problems are logged (category "SpeakerManager")
// and answered with a neutral result.
//
// Thread safety: every operation may be called from any thread. Reads run
// side by side under a shared lock, writes alone under the exclusive lock;
// callers wait, and each operation is complete when it returns. The four
// thresholds are atomic values outside that lock. Predicates run inside the
// lock and must not call the manager. Returned Speaker objects are the
// database's own records (each guards its fields with its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/function_ref.hpp"
#include "vocalith/diarization/Speaker.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  using SpeakerPredicate = support::function_ref<bool(const Speaker&)>;
  struct Match {
    std::optional<std::string> id;  // none when no speaker is within the threshold
    float distance;                 // +infinity then
  };
  struct GlobalStatistics {
    std::int64_t speakerCount = 0;
    float totalDuration = 0;
    float averageConfidence = 0;  // (mean updateCount ÷ 10), at most 1
    std::int64_t speakersWithHistory = 0;
    bool operator==(const GlobalStatistics&) const = default;
  };

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  virtual ~SpeakerManager() = default;
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  // Distance below which an embedding is assigned to a known speaker.
  virtual float speakerThreshold() const { return speakerThreshold_.load(); }
  virtual void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
  // Distance below which an assigned embedding also refines the speaker.
  virtual float embeddingThreshold() const { return embeddingThreshold_.load(); }
  virtual void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
  // Seconds of speech needed to create a speaker.
  virtual float minSpeechDuration() const { return minSpeechDuration_.load(); }
  virtual void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
  // Kept for callers; no operation reads it.
  virtual float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
  virtual void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_.store(value); }

  // Loads previously known speakers (256-value embeddings); the mode says what
  // happens to an identifier already present. The counters follow the loaded
  // numeric identifiers.
  virtual void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                       SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                       bool preserveIfPermanent = true);
  // The nearest speaker closer than the threshold (refined when close enough),
  // or a new speaker when the speech is long enough; null otherwise, and for
  // an embedding that does not have 256 values.
  virtual std::shared_ptr<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                 std::optional<float> threshold = std::nullopt);
  // The nearest speaker within the threshold (inclusive); the embedding as given.
  virtual Match findSpeaker(std::span<const float> embedding, std::optional<float> threshold = std::nullopt) const;
  // Every speaker within the threshold (inclusive), nearest first.
  virtual std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      std::span<const float> embedding, std::optional<float> threshold = std::nullopt) const;
  virtual std::vector<std::string> findSpeakers(SpeakerPredicate predicate) const;
  virtual void markSpeakerAsPermanent(const std::string& id);
  virtual void revokePermanence(const std::string& id);
  // The destination absorbs the source, which leaves the database.
  virtual void mergeSpeaker(const std::string& source, const std::string& destination,
                            std::optional<std::string> newName = std::nullopt, bool preserveIfPermanent = true);
  // Pairs closer than the threshold as (merge away, keep): a permanent member is second.
  virtual std::vector<std::pair<std::string, std::string>> findMergeablePairs(
      std::optional<float> threshold = std::nullopt, bool excludeIfBothPermanent = true) const;
  virtual void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  // Removes speakers last updated strictly before the cutoff.
  virtual void removeInactiveSpeakers(SpeakerTime cutoff, bool keepIfPermanent = true);
  virtual void removeInactiveSpeakers(double seconds, bool keepIfPermanent = true);
  virtual void removeSpeakers(SpeakerPredicate predicate, bool keepIfPermanent = true);
  virtual bool hasSpeaker(const std::string& id) const;
  virtual std::int64_t speakerCount() const;
  // In ascending text order ("10" before "2").
  virtual std::vector<std::string> speakerIds() const;
  virtual std::vector<std::string> permanentSpeakerIds() const;
  // A copy of the map; the Speaker objects are shared.
  virtual std::map<std::string, std::shared_ptr<Speaker>> speakers() const;
  // All speakers in map order.
  virtual std::vector<std::shared_ptr<Speaker>> speakerList() const;
  virtual std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;
  // Updates the speaker of that id with the speaker's fields (not its name), or inserts it.
  virtual void upsertSpeaker(const Speaker& speaker);
  virtual void upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding, float duration,
                             std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                             std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                             bool isPermanent);
  // Empties the database, or keeps only its permanent speakers.
  virtual void resetDatabase(bool keepPermanent = false);
  virtual void clearAllPermanence();

  // Moves one history entry between speakers; false when a speaker or the entry is missing.
  bool reassignSegment(const Uuid& segmentId, const std::string& from, const std::string& to);
  std::vector<std::string> sortedSpeakerIds() const;
  GlobalStatistics globalStatistics() const;

  const AppLogger& logger() const { return logger_; }

 protected:
  // Steps of assignSpeaker, called with the exclusive lock held.
  virtual void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float speechDuration,
                                     float distance);
  // Returns the identifier of the new speaker. Identifiers already in use
  // are stepped over, so a created speaker never replaces another.
  virtual std::string createNewSpeaker(std::span<const float> embedding, std::optional<std::string> name,
                                       bool isPermanent, float speechDuration, float distanceToClosest);

 private:
  struct Nearest {
    std::shared_ptr<Speaker> speaker;
    float distance;
  };
  Nearest nearestLocked(std::span<const float> embedding) const;
  void resetLocked(bool keepPermanent);
  void removeLocked(const std::string& id, bool keepIfPermanent);

  AppLogger logger_;
  std::map<std::string, std::shared_ptr<Speaker>> speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  mutable std::shared_mutex lock_;
  std::int64_t highestSpeakerId_ = 0;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace vocalith
