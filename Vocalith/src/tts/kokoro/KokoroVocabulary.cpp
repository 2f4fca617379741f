#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"

#include <cmath>
#include <exception>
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

// The token `value` names when it is one of the model's: a whole number from
// 0 to modelTokenCount - 1 (written as an integer, or as 2.0).
std::optional<std::int32_t> tokenId(const Json& value) {
  constexpr std::int64_t count = KokoroVocabulary::modelTokenCount;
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
    if (!(v >= 0 && v < static_cast<double>(count)) || v != std::trunc(v)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// A JSON text from the file, cut short for a message.
std::string shortened(std::string text) {
  if (text.size() <= 40) return text;
  std::size_t end = 40;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a whole character
  text.resize(end);
  text += "\u2026";
  return text;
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
    bytes = fileops::readFileBytes(file, maxFileBytes);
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
  Vocabulary loaded;
  for (const auto& [symbol, value] : vocab->items()) {
    integers = integers && value.is_number_integer();
    const std::optional<std::int32_t> id = tokenId(value);
    if (!id) {
      // An id past the model's table would be read as another token, or as
      // whatever lies beyond it: the file is refused, not the entry dropped.
      const std::string reason = file.string() + ": " + shortened(Json(symbol).dump()) + " has the id " +
                                 shortened(value.dump()) + ", not a token of the model (a whole number from 0 to " +
                                 std::to_string(modelTokenCount - 1) + ")";
      logger_.error("Invalid vocabulary at " + reason);
      throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + reason);
    }
    // Symbols are compared under canonical equivalence, so they are kept in NFC.
    loaded[unicode::nfc(symbol)] = *id;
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
