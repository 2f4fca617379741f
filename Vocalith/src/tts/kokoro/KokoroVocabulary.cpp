/*
 * Holds the map from phoneme symbols to the model's token ids, read from a JSON file that is
 * downloaded when the cache folder lacks it. getVocabulary loads on first use and returns a copy,
 * while loadVocabulary reads the file again each time. A load checks every entry before it
 * replaces the map, so a refused file leaves the former one in place. One mutex guards the map and
 * the loaded flag, and it is released while a download runs.
 */
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/FileOperations.hpp"
#include "foundation/JsonCoding.hpp"
#include "foundation/UnicodeTextIcu.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace vocalith {
namespace {

constexpr std::string_view kFileName = "vocab_index.json";

// The token `value` names when it is one of the model's: a whole number from
// 0 to modelTokenCount - 1 (written as an integer, or as 2.0).
std::optional<std::int32_t> tokenId(const Json& value) {
  constexpr std::int64_t count = KokoroVocabulary::modelTokenCount;
  // Unsigned numbers are tested first because the JSON library also reports them as integers, and
  // one above the signed 64-bit range would turn negative when read as signed.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= static_cast<std::uint64_t>(count)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v >= count) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // The range test is written as a negation so that NaN, for which each comparison is false, is
    // refused too. A value such as 2.5 fails the second test, since its truncation is 2.
    if (!(v >= 0 && v < static_cast<double>(count)) || v != std::trunc(v)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

KokoroVocabulary::KokoroVocabulary() : logger_("com.vocalith.tts", "KokoroVocabulary") {}

// The instance is made on the first call, and the language guarantees that this happens once even
// with several threads.
KokoroVocabulary& KokoroVocabulary::shared() {
  static KokoroVocabulary instance;
  return instance;
}

KokoroVocabulary::Vocabulary KokoroVocabulary::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}
// Leaves the loaded flag alone: unless that is set as well, the next getVocabulary reads the file
// and replaces this map.
void KokoroVocabulary::setVocabulary(Vocabulary vocabulary) {
  std::lock_guard lock(mutex_);
  vocabulary_ = std::move(vocabulary);
}
bool KokoroVocabulary::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}
// Changes only the flag. Setting it to false keeps the present map but makes the next
// getVocabulary load the file again.
void KokoroVocabulary::setIsLoaded(bool loaded) {
  std::lock_guard lock(mutex_);
  isLoaded_ = loaded;
}

KokoroVocabulary::Vocabulary KokoroVocabulary::getVocabulary() {
  std::unique_lock lock(mutex_);
  if (!isLoaded_) loadLocked(lock);
  return vocabulary_;
}

void KokoroVocabulary::loadVocabulary() {
  std::unique_lock lock(mutex_);
  loadLocked(lock);
}

// The caller must hold the lock, and holds it again on return or throw. It may be released during
// a download, so other members can change in between.
void KokoroVocabulary::loadLocked(std::unique_lock<std::mutex>& lock) {
  const fs::path cacheRoot = ttsCacheDirectory();
  const fs::path file = kokorofiles::modelDirectory(cacheRoot) / std::string(kFileName);
  if (!fs::exists(file)) {
    logger_.info("Vocabulary file not found in cache, downloading...");
    // Other callers may use the object while the file is on its way.
    lock.unlock();
    try {
      downloadVocabulary(cacheRoot);
    } catch (...) {
      // Locked again before the exception goes on, because the callers count on holding the lock.
      lock.lock();
      throw;
    }
    lock.lock();
  }

  std::string bytes;
  try {
    bytes = fileops::readFileBytes(file, maxFileBytes);
  } catch (const std::exception&) {
    const std::string description = errorDescription(std::current_exception());
    logger_.error("Failed to read vocabulary at " + file.string() + ": " + description);
    throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + description);
  }
  // Each failure names the file and what is wrong with it.
  Json json;
  // Stays empty while nothing is wrong, so that a parse failure and a document of the wrong type
  // share one report below.
  std::string unexpected;
  try {
    json = Json::parse(bytes);
  } catch (const Json::exception& e) {
    unexpected = "it is not JSON: " + json_coding::parseFailure(e);
  }
  if (unexpected.empty() && !json.is_object()) unexpected = "the document is not an object";
  if (!unexpected.empty()) {
    logger_.error("Unexpected vocabulary JSON structure");
    throw TTSError::processingFailed("Unexpected Kokoro vocabulary format: " + file.string() + ": " + unexpected);
  }
  const auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) {
    logger_.error("Missing 'vocab' key in vocabulary JSON");
    throw TTSError::processingFailed(
        "Missing 'vocab' key in Kokoro vocabulary: " + file.string() + ": " +
        (vocab == json.end() ? "the document has no \"vocab\" member" : "\"vocab\" is not an object"));
  }

  bool integers = true;
  Vocabulary loaded;
  for (const auto& [symbol, value] : vocab->items()) {
    // This only chooses the wording of the final log line: a single id written as 2.0 makes it a
    // generic map, though the entry is accepted.
    integers = integers && value.is_number_integer();
    const std::optional<std::int32_t> id = tokenId(value);
    if (!id) {
      // An id past the model's table would be read as another token, or as
      // whatever lies beyond it: the file is refused, not the entry dropped.
      const std::string reason = file.string() + ": " + json_coding::excerpt(Json(symbol)) + " has the id " +
                                 json_coding::excerpt(value) + ", not a token of the model (a whole number from 0 to " +
                                 std::to_string(modelTokenCount - 1) + ")";
      logger_.error("Invalid vocabulary at " + reason);
      throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + reason);
    }
    // Symbols are compared under canonical equivalence, so they are kept in NFC.
    loaded[unicode::nfc(symbol)] = *id;
  }
  const std::size_t count = loaded.size();
  // Reached only when every id was valid, so the map and the flag change together under the lock.
  vocabulary_ = std::move(loaded);
  isLoaded_ = true;
  logger_.info("Loaded " + std::to_string(count) + " vocabulary entries from " +
               (integers ? "integer map" : "generic map"));
}

// Runs without the mutex. The cache root comes from the caller, so the file is written to the very
// path that is read afterwards.
void KokoroVocabulary::downloadVocabulary(const fs::path& cacheRoot) {
  const fs::path folder = kokorofiles::modelDirectory(cacheRoot);
  fileops::createFolders(folder);
  AssetDownloader::Descriptor descriptor;
  descriptor.description = std::string(kFileName);
  descriptor.remoteURL = ModelRegistry::modelFileURL(kokorofiles::kRepository, kFileName);
  descriptor.destinationURL = folder / std::string(kFileName);
  // Two callers can find the file missing at the same time; this setting lets the later one accept
  // what the earlier one stored.
  descriptor.skipIfExists = true;
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically);
  // The same limit is given to the read that follows the download.
  descriptor.maximumBytes = static_cast<std::int64_t>(maxFileBytes);
  try {
    AssetDownloader::fetch(descriptor, DownloadUtils::sharedSession(), logger_);
  } catch (const std::exception&) {
    const std::string description = errorDescription(std::current_exception());
    logger_.error("Failed to download vocabulary: " + description);
    throw TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + description);
  }
}

}  // namespace vocalith
