// The records of the speaker database: Speaker (one known voice, its main
// embedding and a bounded history of the embeddings it was built from),
// RawEmbedding (one embedding observed for one audio segment), SendableSpeaker
// (a value snapshot for callers) and the ways of loading known speakers.
//
// Thread safety: a Speaker is shared by reference (the database and every
// caller that obtained it hold the same object). Each object guards its fields
// with a lock of its own, so every accessor and operation is atomic by itself
// and readers may run beside the database's writes; a sequence of calls is
// not atomic as a whole. No operation holds one speaker's lock while taking
// another's. The value records are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/Uuid.hpp"

namespace vocalith {

using SpeakerClock = std::chrono::system_clock;
using SpeakerTime = SpeakerClock::time_point;

// v scaled to unit length: every element times 1 / max(‖v‖, 1e-12). An empty
// list stays empty; an all-zero vector stays all zero.
std::vector<float> l2Normalized(std::span<const float> v);

// One embedding observed for one audio segment, stored at unit length.
class RawEmbedding {
 public:
  RawEmbedding(Uuid segmentId, std::span<const float> embedding, SpeakerTime timestamp);

  const Uuid& segmentId() const { return segmentId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  SpeakerTime timestamp() const { return timestamp_; }

  // {"segmentId", "embedding", "timestamp"}; times and identifiers in their
  // text forms. Throws EncodingError for a value JSON cannot hold.
  std::string toJson() const;
  // Every key required; the embedding is kept exactly as read. Throws DecodingError.
  static RawEmbedding fromJson(std::string_view json);

  bool operator==(const RawEmbedding&) const = default;

 private:
  struct Stored {};
  RawEmbedding(Stored, Uuid segmentId, std::vector<float> embedding, SpeakerTime timestamp)
      : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}
  friend struct SpeakerJson;

  Uuid segmentId_;
  std::vector<float> embedding_;
  SpeakerTime timestamp_;
};

// An immutable snapshot of a speaker. Equal when id and name are equal; the
// hash covers the id.
struct SendableSpeaker {
  std::int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerTime createdAt;
  SpeakerTime updatedAt;

  // The name, or "Speaker #<id>" when it is empty.
  std::string displayName() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }
};

// How known speakers are loaded into a speaker database that may hold them already.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

class Speaker {
 public:
  static constexpr std::size_t maxRawEmbeddings = 50;
  // Embeddings whose sum of squares is not above this are ignored.
  static constexpr float energyFloor = 0.01f;

  // id absent: a fresh identifier's text; name absent: the id; the embedding
  // is stored at unit length; absent times: one current time for both;
  // updateCount 1; empty history.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
          float duration, std::optional<SpeakerTime> createdAt = std::nullopt,
          std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  const std::string& id() const { return id_; }
  std::string name() const;
  void setName(std::string name);
  std::vector<float> currentEmbedding() const;
  void setCurrentEmbedding(std::vector<float> embedding);
  float duration() const;
  void setDuration(float seconds);
  SpeakerTime createdAt() const;
  void setCreatedAt(SpeakerTime time);
  SpeakerTime updatedAt() const;
  void setUpdatedAt(SpeakerTime time);
  std::int64_t updateCount() const;
  void setUpdateCount(std::int64_t count);
  std::vector<RawEmbedding> rawEmbeddings() const;
  void setRawEmbeddings(std::vector<RawEmbedding> history);
  bool isPermanent() const;
  void setIsPermanent(bool permanent);

  // Refines the speaker from one observation: a history entry, the main
  // embedding moved towards it by 1 − alpha, duration and updateCount raised.
  // An embedding at or below the energy floor changes nothing.
  void updateMainEmbedding(std::span<const float> newEmbedding, const Uuid& segmentId, float speechDuration,
                           float alpha);
  // Appends to the history (dropping the oldest entry at 50) and recomputes
  // the main embedding; an entry at or below the energy floor is ignored.
  void addRawEmbedding(RawEmbedding raw);
  // The main embedding as the normalised mean of the history entries of the
  // first entry's length; nothing changes for an empty history.
  void recalculateMainEmbedding();
  // Removes the first entry of that segment and recomputes; none when absent.
  std::optional<RawEmbedding> removeRawEmbedding(const Uuid& segmentId);
  // Absorbs another speaker's history, duration and update count (the 50
  // newest entries when more); the other speaker is not changed.
  void mergeWith(const Speaker& other, std::optional<std::string> newName = std::nullopt);
  // The id as a decimal integer, or, for other ids, a non-negative hash of it.
  SendableSpeaker toSendable() const;

  // The keyed form: "id", "name", "currentEmbedding", "duration", "createdAt",
  // "updatedAt", "updateCount", "rawEmbeddings", "isPermanent". Throws
  // EncodingError for a value JSON cannot hold.
  std::string toJson() const;
  // Every key required; built from the stored values only (nothing
  // normalised). Throws DecodingError.
  static std::shared_ptr<Speaker> fromJson(std::string_view json);

  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

 private:
  void addRawEmbeddingLocked(RawEmbedding raw);
  void recalculateLocked();
  friend struct SpeakerJson;

  const std::string id_;
  mutable std::mutex mutex_;
  std::string name_;
  std::vector<float> currentEmbedding_;
  float duration_ = 0;
  SpeakerTime createdAt_;
  SpeakerTime updatedAt_;
  std::int64_t updateCount_ = 1;
  std::vector<RawEmbedding> rawEmbeddings_;
  bool isPermanent_ = false;
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::SendableSpeaker> {
  std::size_t operator()(const vocalith::SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>()(s.id); }
};

template <>
struct std::hash<vocalith::Speaker> {
  std::size_t operator()(const vocalith::Speaker& s) const noexcept { return std::hash<std::string>()(s.id()); }
};
