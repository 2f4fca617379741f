#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

#include <exception>

#include "foundation/FileOperations.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "tts/kokoro/VoiceEmbeddingFormat.hpp"
#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

TTSError voiceUnavailable(std::string_view voice, const std::string& reason) {
  return TTSError::modelNotFoundWithReason("Voice embedding JSON unavailable for " + std::string(voice) + ": " +
                                           reason);
}

void requirePlainVoiceId(std::string_view voice) {
  if (!TtsResourceDownloader::isPlainVoiceId(voice)) throw voiceUnavailable(voice, "invalid voice id");
}

// A stored file counts only when it holds something: an empty one (left by a
// full disk or an interrupted copy) is fetched again rather than trusted.
bool holdsBytes(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (!fs::exists(status)) return false;
  if (!fs::is_regular_file(fs::status(file, error))) return true;  // not ours to replace
  const auto size = fs::file_size(file, error);
  return error || size > 0;
}

}  // namespace

const AppLogger& TtsResourceDownloader::logger() {
  static const AppLogger instance("TtsResourceDownloader");
  return instance;
}

bool TtsResourceDownloader::isPlainVoiceId(std::string_view voice) {
  if (voice.empty() || voice == "." || voice == "..") return false;
  return voice.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path TtsResourceDownloader::ensureKokoroFile(std::string_view fileName, std::int64_t maximumBytes) {
  const fs::path folder = kokorofiles::modelDirectory(ttsCacheDirectory());
  fileops::createFolders(folder);
  const fs::path local = folder / fs::path(fileName);
  if (holdsBytes(local)) return local;

  AssetDownloader::Descriptor descriptor;
  descriptor.description = std::string(fileName);
  descriptor.remoteURL = ModelRegistry::modelFileURL(kokorofiles::kRepository, fileName);
  descriptor.destinationURL = local;
  descriptor.skipIfExists = false;  // present but empty: replaced
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically);
  descriptor.maximumBytes = maximumBytes;
  try {
    return AssetDownloader::fetch(descriptor, DownloadUtils::sharedSession(), logger());
  } catch (const std::exception&) {
    throw TTSError::modelNotFoundWithReason("Failed to download " + std::string(fileName) + ": " +
                                            errorDescription(std::current_exception()));
  }
}

std::vector<std::uint8_t> TtsResourceDownloader::fetchVoiceEmbeddingData(std::string_view voice) {
  requirePlainVoiceId(voice);
  const std::string url =
      ModelRegistry::modelFileURL(kokorofiles::kRepository, "voices/" + std::string(voice) + ".json");
  const std::string description = std::string(voice) + " voice embedding JSON";
  try {
    // Writes the "Fetching <description> from <address>" debug line.
    // No voice file is larger: a bigger body is no voice and would be refused once read.
    Bytes data = AssetDownloader::fetchData(description, url, DownloadUtils::sharedSession(), logger(),
                                            static_cast<std::int64_t>(KokoroSynthesizer::maxVoiceFileBytes));
    logger().info("Downloaded voice embedding JSON for " + std::string(voice));
    return data;
  } catch (const std::exception&) {
    throw voiceUnavailable(voice, errorDescription(std::current_exception()));
  }
}

void TtsResourceDownloader::ensureVoiceEmbedding(std::string_view voice) {
  requirePlainVoiceId(voice);
  const fs::path folder = kokorofiles::modelDirectory(ttsCacheDirectory()) / "voices";
  fileops::createFolders(folder);
  const fs::path file = folder / (std::string(voice) + ".json");
  if (holdsBytes(file)) return;

  const Bytes data = fetchVoiceEmbeddingData(voice);
  // A stored file is trusted for good, so a response that cannot serve as a
  // voice (an error page, a truncated body) must not become one.
  if (!voicefile::holdsVector(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    throw voiceUnavailable(voice, "invalid voice embedding JSON");
  }
  AssetDownloader::writeDataAtomically(data, file);
  logger().info("Voice embedding cached: " + std::string(voice));
}

}  // namespace vocalith
