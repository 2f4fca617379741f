#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/FileOperations.hpp"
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

std::optional<std::int32_t> tokenId(const Json& value) {
  constexpr auto lowest = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr auto highest = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(highest)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(lowest) || v > static_cast<std::int64_t>(highest)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if (!std::isfinite(truncated) || truncated < lowest || truncated > highest) return std::nullopt;
    return static_cast<std::int32_t>(truncated);
  }
  return std::nullopt;
}

}  // namespace

KokoroVocabulary::KokoroVocabulary() : logger_("com.vocalith.tts", "KokoroVocabulary") {}

KokoroVocabulary& KokoroVocabulary::shared() {
  static KokoroVocabulary instance;
  return instance;
}

KokoroVocabulary::Vocabulary KokoroVocabulary::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}
void KokoroVocabulary::setVocabulary(Vocabulary vocabulary) {
  std::lock_guard lock(mutex_);
  vocabulary_ = std::move(vocabulary);
}
bool KokoroVocabulary::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}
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
      lock.lock();
      throw;
    }
    lock.lock();
  }

  std::string bytes;
  try {
    bytes = fileops::readFileBytes(file, 1u << 20);
  } catch (const std::exception&) {
    const std::string description = errorDescription(std::current_exception());
    logger_.error("Failed to read vocabulary at " + file.string() + ": " + description);
    throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + description);
  }
  const Json json = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    logger_.error("Unexpected vocabulary JSON structure");
    throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
  }
  const auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) {
    logger_.error("Missing 'vocab' key in vocabulary JSON");
    throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
  }

  bool integers = true;
  for (const auto& [symbol, value] : vocab->items()) integers = integers && value.is_number_integer();
  Vocabulary loaded;
  for (const auto& [symbol, value] : vocab->items()) {
    // Symbols are compared under canonical equivalence, so they are kept in NFC.
    if (const std::optional<std::int32_t> id = tokenId(value)) loaded[unicode::nfc(symbol)] = *id;
  }
  const std::size_t count = loaded.size();
  vocabulary_ = std::move(loaded);
  isLoaded_ = true;
  logger_.info("Loaded " + std::to_string(count) + " vocabulary entries from " +
               (integers ? "integer map" : "generic map"));
}

void KokoroVocabulary::downloadVocabulary(const fs::path& cacheRoot) {
  const fs::path folder = kokorofiles::modelDirectory(cacheRoot);
  fs::create_directories(folder);
  AssetDownloader::Descriptor descriptor;
  descriptor.description = std::string(kFileName);
  descriptor.remoteURL = ModelRegistry::modelFileURL(kokorofiles::kRepository, kFileName);
  descriptor.destinationURL = folder / std::string(kFileName);
  descriptor.skipIfExists = true;
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically);
  try {
    AssetDownloader::fetch(descriptor, DownloadUtils::sharedSession(), logger_);
  } catch (const std::exception&) {
    const std::string description = errorDescription(std::current_exception());
    logger_.error("Failed to download vocabulary: " + description);
    throw TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + description);
  }
}

}  // namespace vocalith
