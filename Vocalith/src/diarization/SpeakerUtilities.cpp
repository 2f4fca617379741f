/*
 * Does the arithmetic on speaker embeddings: validation, cosine distance, assignment decisions,
 * blending, averaging and the upkeep of raw embedding histories. The functions keep no state of
 * their own; histories come in by value or const reference and go back in the result, so the
 * caller has to store what it gets. Rejected input is reported by an empty optional, a null
 * pointer, a Failure or an infinite distance. computeSpeakerUpdate() joins several of these steps
 * into one, and createSpeaker() builds on createSpeakerParams().
 */
#include "vocalith/diarization/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "diarization/TextForms.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

using diarization_text::floatText;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kMinMagnitude = 0.1f;
constexpr std::size_t kHistoryBound = 50;

const AppLogger& logger() {
  // Built on first use, which C++ makes thread-safe and which avoids depending on the order of
  // static initialization across source files.
  static const AppLogger instance(LogCategory::speakerUtilities);
  return instance;
}

// Reads b up to the length of a, so b must be at least as long.
float dot(std::span<const float> a, std::span<const float> b) {
  float sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// The two presets differ in their first value only, 0.65 against 0.55.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::standard = {0.65f, 0.45f, 4.0f, 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::strict = {0.55f, 0.45f, 4.0f, 1.0f};

// The default name reads this->id, since the parameter id is moved from by then. That needs the
// member id to be declared before name, because members are initialized in the order of their
// declaration.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               SpeakerTime createdAt, SpeakerTime updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(dot(embedding, embedding));
  // Written as a negated comparison so that a NaN magnitude fails too: comparisons with NaN are
  // false. Embeddings holding a NaN therefore end here, and infinite values go on to the test
  // below.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + floatText(magnitude));
    return false;
  }
  if (std::any_of(embedding.begin(), embedding.end(), [](float x) { return !std::isfinite(x); })) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// Ranges from 0 for the same direction over 1 for right angles to 2 for opposite ones; a
// similarity of 0.35 gives 0.65. Input that cannot be compared gives infinity, which lies above
// every finite limit, so searches pass over it without a special case.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  const float product = dot(a, b);
  const float sa = dot(a, a);
  const float sb = dot(b, b);
  if (sa <= 0 || sb <= 0) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // Embeddings of the database are unit length already: no square roots then.
  const bool unit = std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f;
  // The unit test is on squared lengths, so a squared length of 1.0008 still passes for 1 and the
  // product is used as it is.
  const float similarity = unit ? product : product / (std::sqrt(sa) * std::sqrt(sb));
  // Rounding can push the similarity slightly past 1 or -1; the clamps keep the distance within 0
  // and 2.
  return similarity <= -1 ? 2.0f : 1 - std::min(similarity, 1.0f);
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::makeAssignmentDecision(float distance, float duration,
                                                                              const AssignmentConfig& config) {
  AssignmentDecision decision;
  decision.confidence = 1 - distance;
  // Below 0.2 the segment is assigned however short it is; duration then only decides about the
  // update.
  if (distance < 0.2f) {
    decision.shouldAssign = true;
    decision.shouldUpdate = duration >= config.minSpeakerDuration;
    decision.reason = "Very high confidence match";
  } else if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    // A match less close also needs enough speech, and updates the speaker only within the tighter
    // maxDistanceForUpdate. For example, with limits of 0.6 and 0.4, a long segment at 0.5 is
    // assigned without an update.
    decision.shouldAssign = true;
    decision.shouldUpdate = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
    decision.reason = "Sufficient confidence and duration";
  } else {
    // If the distance was within the limit, the branch above can only have failed on the duration.
    decision.reason = distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far";
  }
  return decision;
}

// Returns a null speaker and infinity for an empty list or when no speaker is comparable. The
// first of equally near speakers wins.
SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(
    std::span<const float> embedding, const std::vector<std::shared_ptr<Speaker>>& speakers) {
  ClosestSpeaker closest{nullptr, kInfinity};
  for (const auto& speaker : speakers) {
    const float distance = cosineDistance(embedding, speaker->currentEmbedding());
    if (distance < closest.distance) closest = {speaker, distance};
  }
  return closest;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::createSpeakerParams(std::string id,
                                                                              std::optional<std::string> name,
                                                                              std::span<const float> embedding,
                                                                              float duration,
                                                                              const AssignmentConfig& config) {
  // Duration is tested first, so a segment that fails both tests reports its duration.
  if (duration < config.minSpeakerDuration) {
    return {SpeakerCreationResult::Failure{"Duration " + floatText(duration) + " < minimum " +
                                           floatText(config.minSpeakerDuration)}};
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return {SpeakerCreationResult::Failure{"Invalid embedding: failed quality checks"}};
  }
  const SpeakerTime now = SpeakerClock::now();
  return {SpeakerCreationParams(std::move(id), std::move(name), duration, l2Normalized(embedding), now, now)};
}

// Same checks as createSpeakerParams(), but the reason for a failure goes to the log and the
// caller sees only null. The speaker is created as not permanent.
std::shared_ptr<Speaker> SpeakerUtilities::createSpeaker(std::string id, std::optional<std::string> name,
                                                         std::span<const float> embedding, float duration,
                                                         const AssignmentConfig& config) {
  const SpeakerCreationResult result = createSpeakerParams(std::move(id), std::move(name), embedding, duration, config);
  if (const auto* failure = result.failure()) {
    logger().error("Failed to create speaker: " + failure->reason);
    return nullptr;
  }
  const SpeakerCreationParams& p = *result.success();
  return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::blendMainEmbedding(std::span<const float> current,
                                                                       std::span<const float> newEmbedding,
                                                                       float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const std::vector<float> c = l2Normalized(current);
  const std::vector<float> n = l2Normalized(newEmbedding);
  std::vector<float> blended(c.size());
  // Alpha is the weight of the current embedding. With 0.9, current (1, 0) and new (0, 1) blend to
  // (0.9, 0.1), about 0.906 long, which is why the result is normalized again to (0.994, 0.110).
  for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
  return l2Normalized(blended);
}

std::optional<SpeakerUtilities::RawEmbeddingList> SpeakerUtilities::appendRawEmbedding(std::vector<RawEmbedding> list,
                                                                                       const Uuid& segmentId,
                                                                                       std::span<const float> embedding,
                                                                                       SpeakerTime timestamp,
                                                                                       std::size_t maxCount) {
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, embedding, timestamp);
  // Drops the front entry of a full list to make room, so a list of 50 with a maxCount of 50 stays
  // at 50. The test for empty guards a maxCount of 0, where there would be no entry to erase.
  if (!list.empty() && list.size() >= maxCount) list.erase(list.begin());
  list.push_back(std::move(entry));
  // True from the third entry on. Read before the list is moved into the result.
  const bool recalculate = list.size() > 2;
  return RawEmbeddingList{std::move(list), recalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const Uuid& segmentId,
                                                                           std::vector<RawEmbedding> list) {
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
  // An unknown segment gives the list back unchanged, with nothing to recalculate.
  if (it == list.end()) return {std::move(list), std::nullopt, false};
  RawEmbedding removed = *it;
  list.erase(it);
  // With the last entry gone there is nothing left to average, so no recalculation is asked for.
  const bool recalculate = !list.empty();
  return {std::move(list), std::move(removed), recalculate};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::computeSpeakerUpdate(
    std::span<const float> currentMain, std::vector<RawEmbedding> currentList, std::span<const float> newEmbedding,
    const Uuid& segmentId, float currentDuration, float segmentDuration, float alpha, float minSegmentDuration) {
  // An empty result means no update: the segment was too short or its embedding failed validation.
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!validateEmbedding(newEmbedding, kMinMagnitude)) return std::nullopt;
  const std::vector<float> n = l2Normalized(newEmbedding);
  const SpeakerTime now = SpeakerClock::now();
  // Only squares that overflow the float range make n all zero here.
  if (!validateEmbedding(n, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  if (currentList.size() >= kHistoryBound) currentList.erase(currentList.begin());
  currentList.emplace_back(segmentId, n, now);
  SpeakerUpdateResult result;
  // This may come back empty, for instance when currentMain has another size; the new history and
  // duration are still returned.
  result.updatedMainEmbedding = blendMainEmbedding(currentMain, n, alpha);
  // Has to be read before the next line moves the list away.
  result.shouldRecalculate = currentList.size() > 2;
  result.updatedRawEmbeddings = std::move(currentList);
  result.updatedDuration = currentDuration + segmentDuration;
  return result;
}

SpeakerUtilities::MergedRawEmbeddings SpeakerUtilities::mergeRawEmbeddings(std::vector<RawEmbedding> a,
                                                                           const std::vector<RawEmbedding>& b,
                                                                           float durationA, float durationB,
                                                                           std::size_t maxCount) {
  a.insert(a.end(), b.begin(), b.end());
  // Only a list over the limit is sorted, newest first, and cut: 30 and 30 entries with a maxCount
  // of 50 lose the 10 oldest. Otherwise the entries of a stay in front of those of b.
  if (a.size() > maxCount) {
    std::stable_sort(a.begin(), a.end(),
                     [](const RawEmbedding& x, const RawEmbedding& y) { return x.timestamp() > y.timestamp(); });
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(maxCount), a.end());
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(a.size());
  for (const RawEmbedding& raw : a) embeddings.push_back(raw.embedding());
  MergedRawEmbeddings merged;
  // Averages the entries that were kept, while the duration below still sums both speakers in
  // full.
  merged.averageEmbedding = averageEmbeddings(embeddings);
  merged.embeddings = std::move(a);
  merged.duration = durationA + durationB;
  return merged;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t length = embeddings.front().size();
  std::vector<float> mean(length, 0.0f);
  std::size_t count = 0;
  for (const auto& e : embeddings) {
    // The first embedding sets the length and others that differ are left out. The first always
    // counts itself, so the division below is never by zero.
    if (e.size() != length) continue;
    for (std::size_t i = 0; i < length; ++i) mean[i] += e[i];
    ++count;
  }
  for (float& x : mean) x /= static_cast<float>(count);
  return l2Normalized(mean);
}

}  // namespace vocalith
