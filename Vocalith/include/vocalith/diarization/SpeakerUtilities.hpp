// Stateless operations on embeddings and speaker records: checking an
// embedding, the cosine distance, assignment decisions, building speakers and
// the effect of a new segment, a removal or a merge on an embedding history.
// Nothing raises: unusable input gives false, +infinity, a failure case or
// none, with a line in the log (category "SpeakerUtilities").
//
// Thread safety: no shared state besides the logger; every operation may run
// on any thread at the same time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vocalith/diarization/Speaker.hpp"

namespace vocalith {

struct SpeakerUtilities {
  struct AssignmentConfig {
    float maxDistanceForAssignment;  // farther: not assigned
    float maxDistanceForUpdate;      // farther: does not refine the speaker
    float minSpeakerDuration;        // seconds to create a speaker, and to refine one
    float minSegmentDuration;        // seconds a segment needs to be assigned (outside the very-close case)

    static const AssignmentConfig standard;  // {0.65, 0.45, 4.0, 1.0}
    static const AssignmentConfig strict;    // {0.55, 0.45, 4.0, 1.0}
  };

  struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0;  // 1 − distance
    std::string reason;    // one of four fixed texts
  };

  struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          SpeakerTime createdAt, SpeakerTime updatedAt);
    std::string id;
    std::string name;  // "Speaker <id>" when none was given
    float duration;
    std::vector<float> embedding;  // unit length
    SpeakerTime createdAt;
    SpeakerTime updatedAt;
  };

  // Either the parameters of a new speaker or the reason why there is none.
  struct SpeakerCreationResult {
    struct Failure {
      std::string reason;
    };
    std::variant<SpeakerCreationParams, Failure> value;

    bool isSuccess() const { return std::holds_alternative<SpeakerCreationParams>(value); }
    const SpeakerCreationParams* success() const { return std::get_if<SpeakerCreationParams>(&value); }
    const Failure* failure() const { return std::get_if<Failure>(&value); }
  };

  struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
  };

  struct ClosestSpeaker {
    std::shared_ptr<Speaker> speaker;  // null for an empty list
    float distance;                    // +infinity without a speaker
  };

  struct RawEmbeddingList {
    std::vector<RawEmbedding> embeddings;
    bool shouldRecalculate = false;
  };

  struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> embeddings;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
  };

  struct MergedRawEmbeddings {
    std::vector<RawEmbedding> embeddings;
    std::optional<std::vector<float>> averageEmbedding;
    float duration = 0;
  };

  // Non-empty, magnitude above the minimum, every element finite.
  static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
  // In [0, 2]; +infinity for empty, unequal-length or zero-magnitude input.
  static float cosineDistance(std::span<const float> a, std::span<const float> b);
  static AssignmentDecision makeAssignmentDecision(float distance, float duration, const AssignmentConfig& config);
  // The first speaker with the strictly smallest distance to its current embedding.
  static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                           const std::vector<std::shared_ptr<Speaker>>& speakers);
  static SpeakerCreationResult createSpeakerParams(std::string id, std::optional<std::string> name,
                                                   std::span<const float> embedding, float duration,
                                                   const AssignmentConfig& config);
  // A new speaker (updateCount 1, empty history, not permanent), or null.
  static std::shared_ptr<Speaker> createSpeaker(std::string id, std::optional<std::string> name,
                                                std::span<const float> embedding, float duration,
                                                const AssignmentConfig& config);
  // alpha × current + (1 − alpha) × new, both normalised, normalised again.
  static std::optional<std::vector<float>> blendMainEmbedding(std::span<const float> current,
                                                              std::span<const float> newEmbedding, float alpha);
  // The entry appended (dropping the first when the list holds maxCount or more); maxCount ≥ 1.
  static std::optional<RawEmbeddingList> appendRawEmbedding(std::vector<RawEmbedding> list, const Uuid& segmentId,
                                                            std::span<const float> embedding, SpeakerTime timestamp,
                                                            std::size_t maxCount);
  static RawEmbeddingRemoval removeRawEmbedding(const Uuid& segmentId, std::vector<RawEmbedding> list);
  static std::optional<SpeakerUpdateResult> computeSpeakerUpdate(
      std::span<const float> currentMain, std::vector<RawEmbedding> currentList, std::span<const float> newEmbedding,
      const Uuid& segmentId, float currentDuration, float segmentDuration, float alpha, float minSegmentDuration);
  // a then b; beyond maxCount the newest maxCount entries, newest first.
  static MergedRawEmbeddings mergeRawEmbeddings(std::vector<RawEmbedding> a, const std::vector<RawEmbedding>& b,
                                                float durationA, float durationB, std::size_t maxCount);
  // The normalised element-wise mean of the embeddings of the first one's length.
  static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace vocalith
