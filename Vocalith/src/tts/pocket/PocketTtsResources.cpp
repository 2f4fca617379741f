/*
 * Locates, downloads and reads the PocketTTS resources on disk: the model folder, the constant
 * tables, the tokenizer and the voice prompts. The downloader settles the repository folder and
 * fetches what is missing; the loader then reads raw float files from its constants folder and
 * checks their sizes. Voice names pass through one cleaning step on both sides, so the address,
 * the stored file and the later read agree. Downloaded voice bytes must pass the loader's own
 * check before they are written.
 */
#include "vocalith/tts/pocket/PocketTtsResources.hpp"

#include <bit>
#include <cstring>

#include "foundation/FileOperations.hpp"
#include "foundation/UnicodeTextIcu.hpp"
#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/foundation/Repo.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

constexpr std::int64_t kBosValues = PocketTtsConstants::latentDim;
// The cast comes before the multiplication so that the product is computed in 64 bits.
constexpr std::int64_t kTableValues =
    static_cast<std::int64_t>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim;

// Little-endian float32 values, `count` of them, in one copy.
std::vector<float> floatsOf(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::vector<float> values(count);
  static_assert(std::endian::native == std::endian::little, "the raw float files are little-endian");
  // The caller must have checked that bytes holds at least count * 4 bytes. Copying also avoids
  // any alignment demand that reading the bytes in place as floats would make.
  std::memcpy(values.data(), bytes.data(), count * sizeof(float));
  return values;
}

// The span borrows the string's storage, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

fs::path constantsFolder(const fs::path& repository) { return repository / "constants_bin"; }

}  // namespace

// For a tokenizer failure name_ carries the reason, not a file name. The empty return is reached
// only by a value outside the handled kinds.
std::string PocketTtsConstantsLoader::LoadError::describe() const {
  switch (kind()) {
    case Kind::fileNotFound: return "PocketTTS file not found: " + name_;
    case Kind::invalidSize:
      return "PocketTTS file " + name_ + " has the wrong size (expected " + std::to_string(expected_) + ", got " +
             std::to_string(actual_) + ")";
    case Kind::tokenizerLoadFailed: return "PocketTTS tokenizer could not be loaded: " + name_;
  }
  return {};
}

const AppLogger& PocketTtsConstantsLoader::logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

// Keeps a character when its first code point is a letter, a number or an underscore, so "../alba
// 2" becomes "alba2". The result is empty when nothing qualifies, and callers must refuse that
// before building a path.
std::string PocketTtsConstantsLoader::sanitizedVoiceName(std::string_view name) {
  const icu::UnicodeString text = unicode::fromUtf8(name);
  const std::vector<int32_t> bounds = unicode::characterBoundaries(text);
  icu::UnicodeString kept;
  // The boundaries include both ends of the text, so n characters have n + 1 entries. Writing the
  // test as k + 1 also keeps an empty list from wrapping below zero.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const UChar32 first = text.char32At(bounds[k]);
    // Copies the whole character, so combining marks stay with the letter they follow.
    if (first == u'_' || unicode::isLetterOrNumber(first)) kept.append(text, bounds[k], bounds[k + 1] - bounds[k]);
  }
  return unicode::toUtf8(kept);
}

std::vector<float> PocketTtsConstantsLoader::loadFloatArray(const fs::path& file, std::int64_t expectedCount,
                                                            const std::string& name) {
  std::error_code error;
  if (!fs::exists(file, error)) throw LoadError::fileNotFound(name);
  // Twice the table: one a little off is refused by its count.
  const std::string bytes = fileops::readFileBytes(file, static_cast<std::uint64_t>(expectedCount) * 8 + 64);
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
  return floatsOf(asBytes(bytes), static_cast<std::size_t>(count));
}

// The bundle is returned only when each part has loaded. Any failure throws, so the caller never
// receives a partly filled one.
PocketTtsConstantsBundle PocketTtsConstantsLoader::loadConstants(const fs::path& repositoryFolder) {
  const fs::path folder = constantsFolder(repositoryFolder);
  PocketTtsConstantsBundle bundle;
  bundle.bosEmbedding = loadFloatArray(folder / "bos_emb.bin", kBosValues, "bos_emb");
  bundle.textEmbedTable = loadFloatArray(folder / "text_embed_table.bin", kTableValues, "text_embed_table");
  const fs::path tokenizerFile = folder / "tokenizer.model";
  std::error_code error;
  if (!fs::exists(tokenizerFile, error)) throw LoadError::fileNotFound("tokenizer.model");
  // Checked before reading so that an oversized model is reported as a tokenizer failure. If the
  // size cannot be read, the code goes on to the read below, which is given the same limit.
  if (const auto size = fs::file_size(tokenizerFile, error); !error && size > SentencePieceTokenizer::maxModelBytes) {
    throw LoadError::tokenizerLoadFailed(SentencePieceProto::ParseError::tooLarge().description());
  }
  const std::string bytes = fileops::readFileBytes(tokenizerFile, SentencePieceTokenizer::maxModelBytes);
  try {
    bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(asBytes(bytes));
  } catch (const SentencePieceProto::ParseError& e) {
    // Rethrown as this loader's error type, with the parser's reason kept in the message.
    throw LoadError::tokenizerLoadFailed(e.description());
  }
  logger().info("Loaded PocketTTS constants from " + repositoryFolder.filename().string());
  return bundle;
}

// The bytes have no header, so the row count comes from the length alone. With rows of 1024
// floats, 512000 bytes are 128000 values and therefore 125 rows. Empty input and partial rows are
// refused.
PocketTtsVoiceData PocketTtsConstantsLoader::voiceFromBytes(std::span<const std::uint8_t> bytes,
                                                            const std::string& name) {
  const std::size_t values = bytes.size() / 4;
  const auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  if (values == 0 || values % width != 0) {
    // The expected figure here is the width of one row, and the actual one is the total number of
    // floats.
    throw LoadError::invalidSize(name, PocketTtsConstants::embeddingDim, static_cast<std::int64_t>(values));
  }
  const std::size_t rows = values / width;
  // Prompt rows take up positions in the model's cache, so their number is bounded here. This
  // error counts rows, unlike the one above.
  if (rows > static_cast<std::size_t>(PocketTtsConstants::maxPromptRows)) {
    throw LoadError::invalidSize(name, PocketTtsConstants::maxPromptRows, static_cast<std::int64_t>(rows));
  }
  return PocketTtsVoiceData{floatsOf(bytes, values), static_cast<std::int64_t>(rows)};
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voice, const fs::path& repositoryFolder) {
  const std::string name = sanitizedVoiceName(voice);
  // An empty name would otherwise lead to a file called just "_audio_prompt.bin".
  if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voice));
  const fs::path file = constantsFolder(repositoryFolder) / (name + "_audio_prompt.bin");
  std::error_code error;
  if (!fs::exists(file, error)) throw LoadError::fileNotFound(name + "_audio_prompt");
  const std::string bytes = fileops::readFileBytes(file, maxVoiceFileBytes);
  PocketTtsVoiceData data = voiceFromBytes(asBytes(bytes), name + "_audio_prompt");
  logger().info("Loaded PocketTTS voice '" + name + "' conditioning data");
  return data;
}

const AppLogger& PocketTtsResourceDownloader::logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

// Returns the repository folder, under the given base or else the default cache. The progress
// handler is used only if a download is needed.
fs::path PocketTtsResourceDownloader::downloadModels(const std::optional<fs::path>& base,
                                                     const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = base ? *base : ttsCacheDirectory();
  const fs::path modelsFolder = root / std::string(PocketTtsConstants::modelsDirectoryName);
  const fs::path repository = modelsFolder / std::string(Repo::pocketTts.folderName());
  // Looks only at whether the entries exist, not at their contents. One missing entry is enough to
  // start the repository download, and an entry that cannot be examined counts as missing.
  bool complete = true;
  for (const std::string& entry : ModelNames::PocketTTS::requiredModels()) {
    std::error_code error;
    if (!fs::exists(repository / entry, error)) complete = false;
  }
  if (complete) {
    logger().info("PocketTTS models found in cache");
    return repository;
  }
  logger().info("Downloading PocketTTS models from HuggingFace...");
  // The download is given the parent folder, while the returned path is the repository's own
  // folder inside it.
  DownloadUtils::downloadRepo(Repo::pocketTts, modelsFolder, std::nullopt, progressHandler);
  return repository;
}

fs::path PocketTtsResourceDownloader::downloadMimiEncoder(const std::optional<fs::path>& base) {
  // Brings the main models in first, so the folder the encoder goes into is already a filled
  // repository.
  const fs::path repository = downloadModels(base);
  const fs::path encoder = repository / std::string(ModelNames::PocketTTS::mimiEncoderFile);
  std::error_code error;
  if (fs::exists(encoder, error)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  logger().info("Downloading Mimi encoder for voice cloning...");
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, ModelNames::PocketTTS::mimiEncoderFile, repository);
  // Looks again after the download, so a call that returned without producing the encoder fails
  // here and not later when the model is loaded.
  if (!fs::exists(encoder, error)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  return encoder;
}

PocketTtsVoiceData PocketTtsResourceDownloader::downloadVoice(std::string_view voice,
                                                              const fs::path& repositoryFolder) {
  const std::string name = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
  // This check comes before the name is used in either the path or the address. It throws
  // PocketTTSError, whereas loadVoice reports the same problem as a LoadError.
  if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
  const fs::path file = constantsFolder(repositoryFolder) / (name + "_audio_prompt.bin");
  std::error_code error;
  // A prompt already on disk is used without any network access.
  if (fs::exists(file, error)) return PocketTtsConstantsLoader::loadVoice(voice, repositoryFolder);

  logger().info("Downloading voice '" + name + "' from HuggingFace...");
  const std::string url =
      ModelRegistry::modelFileURL(Repo::pocketTts.rawValue(), "constants_bin/" + name + "_audio_prompt.bin");
  // Writes the "Fetching <name> voice prompt from <address>" debug line.
  const Bytes body = AssetDownloader::fetchData(name + " voice prompt", url, DownloadUtils::sharedSession(), logger(),
                                                static_cast<std::int64_t>(PocketTtsConstantsLoader::maxVoiceFileBytes));
  // A stored prompt is used for good, so a body that is no valid prompt is not kept.
  (void)PocketTtsConstantsLoader::voiceFromBytes(body, name + "_audio_prompt");
  AssetDownloader::writeDataAtomically(body, file);
  logger().info("Downloaded voice '" + name + "' (" + std::to_string(body.size() / 1024) + " KB)");
  // Reads the stored file back instead of converting the body, so the first use and later ones
  // take the same route.
  return PocketTtsConstantsLoader::loadVoice(voice, repositoryFolder);
}

}  // namespace vocalith
