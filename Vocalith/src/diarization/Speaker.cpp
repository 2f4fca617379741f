/*
 * Keeps what is known about one speaker: a normalised main embedding, a bounded history of raw
 * embeddings, speech time and an update count. New speech enters through updateMainEmbedding or
 * addRawEmbedding, and additions, removals and merges recompute the main embedding as the
 * normalised mean of the history. Methods that read or change the guarded fields take the
 * speaker's mutex and hand out copies, while the helpers ending in Locked expect it to be held
 * already. The JSON half reads a speaker back by setting the main embedding and history directly,
 * without recomputing either.
 */
#include "vocalith/diarization/Speaker.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "diarization/DecimalId.hpp"
#include "diarization/TextForms.hpp"
#include "foundation/JsonCoding.hpp"
#include "vocalith/foundation/DecodingError.hpp"

namespace vocalith {
namespace {

using json_coding::Json;

float sumOfSquares(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace

std::vector<float> l2Normalized(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  if (out.empty()) return out;
  float dot = 0;
  for (float x : v) dot += x * x;
  // The floor on the length avoids a division by zero: zeros stay zeros, while (3, 4) has length 5
  // and becomes (0.6, 0.8).
  const float scale = 1.0f / std::max(std::sqrt(dot), 1e-12f);
  for (float& x : out) x *= scale;
  return out;
}

// --- RawEmbedding -------------------------------------------------------------

RawEmbedding::RawEmbedding(Uuid segmentId, std::span<const float> embedding, SpeakerTime timestamp)
    : segmentId_(segmentId), embedding_(l2Normalized(embedding)), timestamp_(timestamp) {}

// --- SendableSpeaker ----------------------------------------------------------

std::string SendableSpeaker::displayName() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// --- Speaker ------------------------------------------------------------------

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration, std::optional<SpeakerTime> createdAt,
                 std::optional<SpeakerTime> updatedAt, bool isPermanent)
    : id_(id ? std::move(*id) : Uuid::random().uuidString()),
      name_(name ? std::move(*name) : id_),
      currentEmbedding_(l2Normalized(currentEmbedding)),
      duration_(duration),
      isPermanent_(isPermanent) {
  // One clock reading serves both defaults, so a speaker made without given times starts with
  // equal creation and update times.
  const SpeakerTime now = SpeakerClock::now();
  createdAt_ = createdAt.value_or(now);
  updatedAt_ = updatedAt.value_or(now);
}

std::string Speaker::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}
void Speaker::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}
std::vector<float> Speaker::currentEmbedding() const {
  std::lock_guard lock(mutex_);
  return currentEmbedding_;
}
// Stores the vector as given, without the normalising that the constructor does; the next
// recalculation over a non-empty history replaces it.
void Speaker::setCurrentEmbedding(std::vector<float> embedding) {
  std::lock_guard lock(mutex_);
  currentEmbedding_ = std::move(embedding);
}
float Speaker::duration() const {
  std::lock_guard lock(mutex_);
  return duration_;
}
void Speaker::setDuration(float seconds) {
  std::lock_guard lock(mutex_);
  duration_ = seconds;
}
SpeakerTime Speaker::createdAt() const {
  std::lock_guard lock(mutex_);
  return createdAt_;
}
void Speaker::setCreatedAt(SpeakerTime time) {
  std::lock_guard lock(mutex_);
  createdAt_ = time;
}
SpeakerTime Speaker::updatedAt() const {
  std::lock_guard lock(mutex_);
  return updatedAt_;
}
void Speaker::setUpdatedAt(SpeakerTime time) {
  std::lock_guard lock(mutex_);
  updatedAt_ = time;
}
std::int64_t Speaker::updateCount() const {
  std::lock_guard lock(mutex_);
  return updateCount_;
}
void Speaker::setUpdateCount(std::int64_t count) {
  std::lock_guard lock(mutex_);
  updateCount_ = count;
}
std::vector<RawEmbedding> Speaker::rawEmbeddings() const {
  std::lock_guard lock(mutex_);
  return rawEmbeddings_;
}
// Neither trims to maxRawEmbeddings nor touches the main embedding; recalculateMainEmbedding
// brings that in line with the new history.
void Speaker::setRawEmbeddings(std::vector<RawEmbedding> history) {
  std::lock_guard lock(mutex_);
  rawEmbeddings_ = std::move(history);
}
bool Speaker::isPermanent() const {
  std::lock_guard lock(mutex_);
  return isPermanent_;
}
void Speaker::setIsPermanent(bool permanent) {
  std::lock_guard lock(mutex_);
  isPermanent_ = permanent;
}

// Adds one segment's embedding to the history, then leans the main embedding towards it. A vector
// at or below the energy floor, or with a NaN energy, is ignored as a whole: duration and update
// count stay put too.
void Speaker::updateMainEmbedding(std::span<const float> newEmbedding, const Uuid& segmentId, float speechDuration,
                                  float alpha) {
  if (!(sumOfSquares(newEmbedding) > energyFloor)) return;
  const std::vector<float> n = l2Normalized(newEmbedding);
  std::lock_guard lock(mutex_);
  // Calls the Locked form because the mutex is already held. When the entry is accepted, this also
  // resets currentEmbedding_ to the history's mean, so the blend below starts from that mean and
  // not from the earlier main embedding.
  addRawEmbeddingLocked(RawEmbedding(segmentId, n, SpeakerClock::now()));
  // A length that differs from the main embedding's skips only the blend; the duration and update
  // count below still advance.
  if (currentEmbedding_.size() == n.size()) {
    // With alpha 0.9, a history of (1, 0) and a new (0, 1), the mean is (0.707, 0.707), the blend
    // (0.636, 0.736) and the normalised result about (0.654, 0.757).
    for (std::size_t i = 0; i < n.size(); ++i) currentEmbedding_[i] = alpha * currentEmbedding_[i] + (1 - alpha) * n[i];
    currentEmbedding_ = l2Normalized(currentEmbedding_);
  }
  duration_ += speechDuration;
  updatedAt_ = SpeakerClock::now();
  updateCount_ += 1;
}

void Speaker::addRawEmbedding(RawEmbedding raw) {
  std::lock_guard lock(mutex_);
  addRawEmbeddingLocked(std::move(raw));
}

// Requires mutex_ to be held. At the limit the front entry makes way for the new one, and the mean
// is then taken over the changed history.
void Speaker::addRawEmbeddingLocked(RawEmbedding raw) {
  if (!(sumOfSquares(raw.embedding()) > energyFloor)) return;
  if (rawEmbeddings_.size() >= maxRawEmbeddings) rawEmbeddings_.erase(rawEmbeddings_.begin());
  rawEmbeddings_.push_back(std::move(raw));
  recalculateLocked();
}

void Speaker::recalculateMainEmbedding() {
  std::lock_guard lock(mutex_);
  recalculateLocked();
}

void Speaker::recalculateLocked() {
  // An empty history leaves the main embedding and updatedAt_ as they are.
  if (rawEmbeddings_.empty() || rawEmbeddings_.front().embedding().empty()) return;
  const std::size_t length = rawEmbeddings_.front().embedding().size();
  std::vector<float> mean(length, 0.0f);
  std::size_t count = 0;
  for (const RawEmbedding& raw : rawEmbeddings_) {
    // The first entry sets the expected length, and entries of another length are left out of the
    // mean. The first one matches itself, so count is at least 1 at the division.
    if (raw.embedding().size() != length) continue;
    for (std::size_t i = 0; i < length; ++i) mean[i] += raw.embedding()[i];
    ++count;
  }
  for (float& x : mean) x /= static_cast<float>(count);
  // Averaging shortens vectors that point apart: (1, 0) and (0, 1) average to (0.5, 0.5), which is
  // scaled back to about (0.707, 0.707).
  currentEmbedding_ = l2Normalized(mean);
  updatedAt_ = SpeakerClock::now();
}

// Takes out only the first entry with this segment id. Removing the last remaining entry keeps the
// main embedding, since an empty history is not averaged.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(rawEmbeddings_.begin(), rawEmbeddings_.end(),
                               [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
  if (it == rawEmbeddings_.end()) return std::nullopt;
  RawEmbedding removed = *it;
  rawEmbeddings_.erase(it);
  recalculateLocked();
  return removed;
}

// Adds the other speaker's history, duration and update count to this one. Without newName the
// present name stays.
void Speaker::mergeWith(const Speaker& other, std::optional<std::string> newName) {
  // The other speaker is read under its own lock first, so that no two
  // speaker locks are ever held together (and a speaker may absorb itself).
  std::vector<RawEmbedding> otherHistory;
  float otherDuration = 0;
  std::int64_t otherUpdates = 0;
  {
    std::lock_guard lock(other.mutex_);
    otherHistory = other.rawEmbeddings_;
    otherDuration = other.duration_;
    otherUpdates = other.updateCount_;
  }
  std::lock_guard lock(mutex_);
  std::vector<RawEmbedding> combined = rawEmbeddings_;
  combined.insert(combined.end(), otherHistory.begin(), otherHistory.end());
  if (combined.size() > maxRawEmbeddings) {
    // Newest first, so the cut drops the oldest: if the limit were 50, 30 own and 40 other entries
    // would lose the 20 oldest. The stable sort keeps own entries ahead at equal times.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
    combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(maxRawEmbeddings), combined.end());
  }
  rawEmbeddings_ = std::move(combined);
  duration_ += otherDuration;
  if (newName) name_ = std::move(*newName);
  recalculateLocked();
  // Set again because recalculateLocked returns early, without stamping a time, when the merged
  // history is empty.
  updatedAt_ = SpeakerClock::now();
  updateCount_ += otherUpdates;
}

SendableSpeaker Speaker::toSendable() const {
  std::lock_guard lock(mutex_);
  SendableSpeaker out;
  // An id that decimalId can read becomes that number; others are hashed. std::hash need only
  // agree within one run of the program, so a hashed id must not be stored and compared across
  // runs.
  if (const auto number = detail::decimalId(id_)) {
    out.id = *number;
  } else {
    // The sign bit masked off: never negative, and no overflow at the lowest value.
    out.id = static_cast<std::int64_t>(static_cast<std::uint64_t>(std::hash<std::string>()(id_)) &
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  out.name = name_;
  out.duration = duration_;
  out.mainEmbedding = currentEmbedding_;
  out.createdAt = createdAt_;
  out.updatedAt = updatedAt_;
  return out;
}

// --- JSON forms ---------------------------------------------------------------

struct SpeakerJson {
  static Json floats(const std::vector<float>& values, const std::string& path) {
    Json out = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i)
      out.push_back(json_coding::number(values[i], json_coding::element(path, i)));
    return out;
  }
  static std::vector<float> readFloats(const Json& value, const std::string& path) {
    const Json& array = json_coding::asArray(value, path);
    std::vector<float> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
      out.push_back(json_coding::asFloat(array[i], json_coding::element(path, i)));
    return out;
  }
  static SpeakerTime readTime(const Json& value, const std::string& path) {
    const std::string text = json_coding::asString(value, path);
    const auto time = diarization_text::parseTime(text);
    if (!time) {
      throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                          "Time string \"" + text + "\" is not of the form YYYY-MM-DDTHH:MM:SS.fffffffffZ.");
    }
    return *time;
  }
  static Uuid readUuid(const Json& value, const std::string& path) {
    const std::string text = json_coding::asString(value, path);
    const auto uuid = Uuid::parse(text);
    if (!uuid)
      throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                          "Attempted to decode UUID from invalid UUID string.");
    return *uuid;
  }

  static Json encode(const RawEmbedding& raw, const std::string& path) {
    Json out = Json::object();
    out["segmentId"] = raw.segmentId().uuidString();
    out["embedding"] = floats(raw.embedding(), json_coding::member(path, "embedding"));
    out["timestamp"] = diarization_text::timeText(raw.timestamp());
    return out;
  }
  static RawEmbedding decodeRaw(const Json& value, const std::string& path) {
    const json_coding::ObjectReader in(json_coding::asObject(value, path), path);
    const Uuid segmentId = readUuid(in.required("segmentId"), in.path("segmentId"));
    std::vector<float> embedding = readFloats(in.required("embedding"), in.path("embedding"));
    const SpeakerTime timestamp = readTime(in.required("timestamp"), in.path("timestamp"));
    // The Stored tag selects a different constructor from the one that takes a span and normalises
    // it.
    return RawEmbedding(RawEmbedding::Stored{}, segmentId, std::move(embedding), timestamp);
  }
};

std::string RawEmbedding::toJson() const { return SpeakerJson::encode(*this, "").dump(); }

RawEmbedding RawEmbedding::fromJson(std::string_view json) {
  return SpeakerJson::decodeRaw(json_coding::parseObject(json), "");
}

std::string Speaker::toJson() const {
  // Held for the whole encoding, so that the fields all come from one moment. The members are read
  // directly because the getters would lock again.
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  out["id"] = id_;
  out["name"] = name_;
  out["currentEmbedding"] = SpeakerJson::floats(currentEmbedding_, "currentEmbedding");
  out["duration"] = json_coding::number(duration_, "duration");
  out["createdAt"] = diarization_text::timeText(createdAt_);
  out["updatedAt"] = diarization_text::timeText(updatedAt_);
  out["updateCount"] = updateCount_;
  Json history = Json::array();
  for (std::size_t i = 0; i < rawEmbeddings_.size(); ++i) {
    history.push_back(SpeakerJson::encode(rawEmbeddings_[i], json_coding::element("rawEmbeddings", i)));
  }
  out["rawEmbeddings"] = std::move(history);
  out["isPermanent"] = isPermanent_;
  return out.dump();
}

// The fields are read and checked before a speaker is made, so a decoding error leaves no
// half-filled object behind.
std::shared_ptr<Speaker> Speaker::fromJson(std::string_view json) {
  const Json document = json_coding::parseObject(json);
  const json_coding::ObjectReader in(document, "");
  std::string id = json_coding::asString(in.required("id"), in.path("id"));
  std::string name = json_coding::asString(in.required("name"), in.path("name"));
  std::vector<float> embedding = SpeakerJson::readFloats(in.required("currentEmbedding"), in.path("currentEmbedding"));
  const float duration = json_coding::asFloat(in.required("duration"), in.path("duration"));
  const SpeakerTime createdAt = SpeakerJson::readTime(in.required("createdAt"), in.path("createdAt"));
  const SpeakerTime updatedAt = SpeakerJson::readTime(in.required("updatedAt"), in.path("updatedAt"));
  const std::int64_t updateCount = json_coding::asInt64(in.required("updateCount"), in.path("updateCount"));
  const Json& historyJson = json_coding::asArray(in.required("rawEmbeddings"), in.path("rawEmbeddings"));
  std::vector<RawEmbedding> history;
  history.reserve(historyJson.size());
  for (std::size_t i = 0; i < historyJson.size(); ++i) {
    history.push_back(SpeakerJson::decodeRaw(historyJson[i], json_coding::element(in.path("rawEmbeddings"), i)));
  }
  const Json& permanent = in.required("isPermanent");
  // Numbers and strings are refused, even 1 or "true".
  if (!permanent.is_boolean()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, in.path("isPermanent"),
                        std::string("Expected to decode a boolean but found ") + permanent.type_name() + ".");
  }
  auto speaker = std::make_shared<Speaker>(std::move(id), std::move(name), std::span<const float>(), duration,
                                           createdAt, updatedAt, permanent.get<bool>());
  // Assigned directly, after passing the constructor an empty span, because the constructor would
  // normalise the vector again. Refilling the history through addRawEmbedding would likewise
  // recompute the main embedding and stamp a new updatedAt_. No lock is needed, as no other thread
  // can hold the pointer yet.
  speaker->currentEmbedding_ = std::move(embedding);
  speaker->updateCount_ = updateCount;
  speaker->rawEmbeddings_ = std::move(history);
  return speaker;
}

}  // namespace vocalith
