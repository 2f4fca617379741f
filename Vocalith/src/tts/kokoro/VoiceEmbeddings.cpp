// A voice's style vector: where its file is looked for, how it is parsed and
// kept, which vector serves a token count, and the fallback to the default
// voice.
#include <cmath>
#include <cstdio>
#include <exception>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "foundation/FileOperations.hpp"
#include "mlrt/MultiArray.hpp"
#include "tts/TextPatterns.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "tts/kokoro/VoiceEmbeddingFormat.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace vocalith {
namespace {

// Two levels of cache under one lock: payloads keeps each voice's parsed file by id, and vectors
// keeps the vector already picked from it for one pair of voice and token count. The transparent
// std::less<> lets payloads be searched with a string_view without building a string.
struct VoiceCaches {
  std::mutex lock;  // held only to look up or store, never while a file is read
  std::map<std::string, KokoroSynthesizer::VoiceEmbeddingPayload, std::less<>> payloads;
  std::map<KokoroSynthesizer::VoiceEmbeddingCacheKey, std::vector<float>> vectors;
};

VoiceCaches& caches() {
  static VoiceCaches instance;
  return instance;
}

std::string joinPaths(const std::vector<fs::path>& paths) {
  std::string joined;
  for (const fs::path& path : paths) joined += (joined.empty() ? "" : ", ") + path.string();
  return joined;
}

}  // namespace

// Both maps go together because vectors are picked from payloads: were only payloads cleared,
// loadVoiceEmbedding would read the file anew and then still return the old vector.
void KokoroSynthesizer::resetVoiceCaches() {
  VoiceCaches& c = caches();
  std::lock_guard guard(c.lock);
  c.payloads.clear();
  c.vectors.clear();
}

bool KokoroSynthesizer::hasCachedVoicePayload(std::string_view voice) {
  VoiceCaches& c = caches();
  std::lock_guard guard(c.lock);
  return c.payloads.find(voice) != c.payloads.end();
}

// The vector is copied while the lock is held, so the caller's copy outlives a later reset.
std::optional<std::vector<float>> KokoroSynthesizer::cachedVoiceVector(std::string_view voice,
                                                                       std::int64_t phonemeCount) {
  VoiceCaches& c = caches();
  std::lock_guard guard(c.lock);
  const auto it = c.vectors.find(VoiceEmbeddingCacheKey{std::string(voice), phonemeCount});
  if (it == c.vectors.end()) return std::nullopt;
  return it->second;
}

// The list always holds one path, and loadVoiceEmbedding relies on it not being empty when it
// calls candidates.front().
std::vector<fs::path> KokoroSynthesizer::voiceEmbeddingCandidates(std::string_view voice,
                                                                  const fs::path& voicesDirectory) {
  return {voicesDirectory / (std::string(voice) + ".json")};
}

// The whole array is checked before any element is converted, so get<double> meets only numbers
// and each narrowed value is finite. An empty array gives an empty vector, not nullopt.
std::optional<std::vector<float>> KokoroSynthesizer::floatVector(const Json& json) {
  if (!voicefile::isNumericArray(json)) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(json.size());
  for (const Json& element : json) vector.push_back(static_cast<float>(element.get<double>()));
  return vector;
}

// Picks by falling priority: a top-level array, the member "embedding", the member named like the
// voice, a row keyed by token count, then whichever member comes first. The order matters, since a
// file may hold several of these. A top-level array that was dropped while parsing gives nullopt.
std::optional<std::vector<float>> KokoroSynthesizer::vectorFromPayload(const VoiceFileContent& content,
                                                                       std::string_view voice,
                                                                       std::int64_t phonemeCount) {
  if (content.isArray) return content.array;
  const auto& members = content.members;
  if (const auto it = members.find("embedding"); it != members.end()) return it->second;
  if (const auto it = members.find(voice); it != members.end()) return it->second;
  // Rows keyed by token count: the row at the count, else the nearest below it.
  std::map<std::int64_t, const std::vector<float>*> rows;
  // Names that do not parse as integers are left out of the rows. The map holds pointers into
  // members, so only the chosen row is copied.
  for (const auto& [name, vector] : members) {
    if (const std::optional<std::int64_t> key = ttstext::parseInteger(std::string_view(name))) {
      rows.emplace(*key, &vector);
    }
  }
  if (!rows.empty()) {
    // upper_bound finds the first row above the count, so the one before it is the largest not
    // above. With rows 10, 50 and 100, a count of 50 or 60 takes row 50, while a count of 5 has no
    // row before it and goes on to the fallback below.
    auto it = rows.upper_bound(phonemeCount);
    if (it != rows.begin()) return *std::prev(it)->second;
  }
  if (!members.empty()) return members.begin()->second;
  return std::nullopt;
}

// Returns the cached payload, or parses the first candidate that exists and caches it. Two threads
// that miss at once both read the file, and the later store replaces the earlier.
KokoroSynthesizer::VoiceEmbeddingPayload KokoroSynthesizer::loadVoicePayload(std::string_view voice,
                                                                             const std::vector<fs::path>& candidates) {
  VoiceCaches& c = caches();
  {
    std::lock_guard guard(c.lock);
    if (const auto it = c.payloads.find(voice); it != c.payloads.end()) return it->second;
  }
  // An id that is not a plain file name never reaches a path.
  if (!TtsResourceDownloader::isPlainVoiceId(voice)) {
    throw TTSError::modelNotFoundWithReason("Voice embedding unavailable for " + std::string(voice) +
                                            ": invalid voice id");
  }
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone is not skipped as
    // missing but goes on to the read. With the error_code form, a status that cannot be
    // determined skips the candidate instead of throwing.
    if (!fs::exists(fs::symlink_status(candidate, error))) continue;
    // The corruptedModel kind matters to loadVoiceEmbedding, which keeps such an error to report
    // in place of a plain "not found".
    const auto broken = [&](const std::string& reason) {
      return TTSError::corruptedModel("voice file " + candidate.string() + " (" + reason + ")");
    };
    std::shared_ptr<const VoiceFileContent> content;
    try {
      kokorofiles::LimitedFile file(candidate, maxVoiceFileBytes);
      std::istream in(&file);
      std::optional<VoiceFileContent> parsed;
      std::string parseError;
      try {
        parsed = voicefile::read(in);
      } catch (const std::runtime_error& e) {
        parseError = e.what();
      }
      // The file's own problem is checked before the parse result, because input cut short by a
      // read problem also looks like bad JSON; the message then names the cause and not its
      // effect. For the same reason the parse error is only noted above, not thrown.
      if (file.problem() != kokorofiles::LimitedFile::Problem::none) throw broken(file.problemText());
      if (!parsed) throw broken(parseError);
      // Shared and const, so the cached payload and the returned copies refer to one parsed
      // content without copying its vectors.
      content = std::make_shared<const VoiceFileContent>(std::move(*parsed));
    } catch (const std::filesystem::filesystem_error&) {
      throw broken("unreadable: " + errorDescription(std::current_exception()));
    }
    VoiceEmbeddingPayload payload{candidate, std::move(content)};
    std::lock_guard guard(c.lock);
    c.payloads[std::string(voice)] = payload;
    return payload;
  }
  // Reached only when every candidate was skipped: one that exists either returns its payload or
  // throws, and no later candidate is tried after it.
  throw TTSError::modelNotFoundWithReason("Voice embedding unavailable for " + std::string(voice) +
                                          "; checked paths: " + joinPaths(candidates));
}

// Tries the requested voice, then the default voice once, and returns the vector with the id that
// really served and its norm. An empty voicesDirectory means the "voices" folder of the model
// directory, created on demand.
KokoroSynthesizer::VoiceEmbeddingData KokoroSynthesizer::loadVoiceEmbedding(std::string_view voice,
                                                                            std::int64_t phonemeCount,
                                                                            std::int64_t width,
                                                                            const fs::path& voicesDirectory) {
  fs::path voicesFolder = voicesDirectory;
  if (voicesFolder.empty()) {
    voicesFolder = kokorofiles::modelDirectory() / "voices";
    fileops::createFolders(voicesFolder);
  }
  const std::string defaultVoice(TtsConstants::defaultVoice);

  std::vector<std::string> attempted{std::string(voice)};
  std::string resolved(voice);
  std::optional<std::vector<float>> vector;
  bool cacheHit = false;
  bool payloadWasCached = false;
  fs::path lastLocation;
  // The first voice file that exists but cannot serve: what a failure names.
  std::optional<TTSError> firstBroken;

  // One voice's vector, or none after its warning.
  const auto tryVoice = [&](const std::string& id) -> bool {
    const std::vector<fs::path> candidates = voiceEmbeddingCandidates(id, voicesFolder);
    // Must be asked before loadVoicePayload, which fills the cache; afterwards the answer would be
    // true for each voice that loaded. It only decides how the result is logged.
    payloadWasCached = hasCachedVoicePayload(id);
    VoiceEmbeddingPayload payload;
    try {
      payload = loadVoicePayload(id, candidates);
    } catch (const TTSError& error) {
      logger().warning("Failed to load voice embedding for " + id + ": " + error.description());
      lastLocation = candidates.front();
      // A missing file or an invalid id is not kept. If the requested voice's file is corrupt and
      // the default's is absent, the final error therefore names the corrupt file.
      if (error.kind() == TTSError::Kind::corruptedModel && !firstBroken) firstBroken = error;
      return false;
    } catch (...) {
      logger().warning("Failed to load voice embedding for " + id + ": " + errorDescription(std::current_exception()));
      lastLocation = candidates.front();
      return false;
    }
    if (auto cached = cachedVoiceVector(id, phonemeCount)) {
      vector = std::move(cached);
      cacheHit = true;
      return true;
    }
    if (auto chosen = vectorFromPayload(*payload.content, id, phonemeCount)) {
      VoiceCaches& c = caches();
      std::lock_guard guard(c.lock);
      // The cache takes a copy, since chosen itself is moved out to the caller just after.
      c.vectors[VoiceEmbeddingCacheKey{id, phonemeCount}] = *chosen;
      vector = std::move(chosen);
      return true;
    }
    logger().warning("Voice embedding payload lacked usable vector for " + id + " at " + payload.sourceURL.string());
    lastLocation = payload.sourceURL;
    if (!firstBroken) {
      firstBroken = TTSError::corruptedModel("voice file " + payload.sourceURL.string() +
                                             " (no array of numbers that fit a 32-bit float)");
    }
    return false;
  };

  if (!tryVoice(resolved)) {
    // Evaluated at the throw, so it sees the attempts and the last location as they stand then. A
    // broken file takes precedence over the list of voices tried.
    const auto unavailable = [&] {
      if (firstBroken) return *firstBroken;
      std::string names;
      for (const std::string& name : attempted) names += (names.empty() ? "" : ", ") + name;
      return TTSError::modelNotFoundWithReason("Voice embedding unavailable for " + names + "; checked " +
                                               lastLocation.string());
    };
    // The default voice has no further fallback; without this test it would be tried a second
    // time.
    if (resolved == defaultVoice) throw unavailable();
    logger().warning("Voice embedding for " + resolved + " not found; falling back to " + defaultVoice);
    attempted.push_back(defaultVoice);
    resolved = defaultVoice;
    if (!tryVoice(resolved)) throw unavailable();
  }

  // A wrong length throws without trying the default voice. An empty array, which parsing accepts,
  // is caught here too for any width above zero.
  if (static_cast<std::int64_t>(vector->size()) != width) {
    throw TTSError::modelNotFoundWithReason("Voice embedding for " + resolved + " has unexpected length (expected " +
                                            std::to_string(width) + ", got " + std::to_string(vector->size()) + ")");
  }
  // The norm is only reported, and the vector is not scaled by it: values 3 and 4 sum to 25 and
  // give "5.000".
  float sumOfSquares = 0;
  for (const float value : *vector) sumOfSquares += value * value;
  const auto norm = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
  char normText[64];
  std::snprintf(normText, sizeof normText, "%.3f", static_cast<double>(norm));
  const std::string details = resolved + ", dim=" + std::to_string(width) + ", l2norm=" + normText;
  if (cacheHit || payloadWasCached) {
    logger().debug("Reusing cached voice embedding: " + details);
  } else {
    logger().info("Loaded voice embedding: " + details);
  }
  return VoiceEmbeddingData{resolved, std::move(*vector), norm};
}

std::map<std::int64_t, KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::loadVoiceEmbeddings(
    std::string_view voice, const std::vector<ChunkEntry>& entries, std::int64_t width,
    const fs::path& voicesDirectory) {
  std::set<std::int64_t> counts;
  for (const ChunkEntry& entry : entries) counts.insert(static_cast<std::int64_t>(entry.inputIds.size()));
  std::map<std::int64_t, VoiceEmbeddingData> embeddings;
  // Each distinct length is loaded once: entries with 40, 40 and 95 input ids make two calls, and
  // callers look up the result by an entry's id count.
  for (const std::int64_t count : counts)
    embeddings.emplace(count, loadVoiceEmbedding(voice, count, width, voicesDirectory));
  return embeddings;
}

std::shared_ptr<mlrt::MultiArray> KokoroSynthesizer::voiceEmbeddingArray(std::string_view voice,
                                                                         std::int64_t phonemeCount) {
  const std::int64_t width = currentModelCache().referenceDimension();
  // This throws unless the vector has exactly width values, so the array below has the shape 1 by
  // width.
  const VoiceEmbeddingData data = loadVoiceEmbedding(voice, phonemeCount, width);
  auto array = mlrt::MultiArray::make({1, static_cast<std::int64_t>(data.vector.size())}, mlrt::DataType::float32);
  array->assign(std::span<const float>(data.vector));
  return array;
}

}  // namespace vocalith
