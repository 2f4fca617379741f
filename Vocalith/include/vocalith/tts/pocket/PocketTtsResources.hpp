// What the PocketTTS engine reads from its model repository
// (<base>/Models/pocket-tts): the constants bundle ("constants_bin": the BOS
// embedding, the text embedding table, the tokenizer) and voice prompts, and
// the fetching of the repository, the Mimi encoder and single voice prompts
// from the model hub.
//
// The loader and the downloader keep no state besides their loggers: any
// thread may call them. Two calls that fetch the same file leave one whole
// copy (files are written aside and renamed into place).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/Error.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace vocalith {

// Immutable once loaded.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // 32 values
  std::vector<float> textEmbedTable;  // 4001 rows of 1024, token id i at i * 1024
  std::shared_ptr<const SentencePieceTokenizer> tokenizer;
};

// One voice: rows of 1024 conditioning values.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;  // promptLength * 1024 values
  std::int64_t promptLength = 0;   // 1 to 250
};

struct PocketTtsConstantsLoader {
  enum class LoadErrorKind { fileNotFound, invalidSize, tokenizerLoadFailed };
  class LoadError : public ErrorInfo<LoadError, LoadErrorKind> {
   public:
    static LoadError fileNotFound(std::string name) {
      return make(Kind::fileNotFound, [&](LoadError& e) { e.name_ = std::move(name); });
    }
    static LoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
      return make(Kind::invalidSize, [&](LoadError& e) {
        e.name_ = std::move(name);
        e.expected_ = expected;
        e.actual_ = actual;
      });
    }
    static LoadError tokenizerLoadFailed(std::string description) {
      return make(Kind::tokenizerLoadFailed, [&](LoadError& e) { e.name_ = std::move(description); });
    }
    // fileNotFound: what is missing; invalidSize: the file's name;
    // tokenizerLoadFailed: the tokenizer error's description.
    const std::string& name() const { return name_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    std::string name_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
  };

  // The largest voice prompt file read (and fetched): twice the most rows,
  // so that one a little over is refused by its row count.
  static constexpr std::uint64_t maxVoiceFileBytes =
      std::uint64_t{2} * PocketTtsConstants::maxPromptRows * PocketTtsConstants::embeddingDim * sizeof(float);

  // The package's default subsystem, category "PocketTtsConstantsLoader".
  static const AppLogger& logger();

  // Keeps the characters whose first scalar is alphabetic or numeric, and
  // "_"; empty when none is left.
  static std::string sanitizedVoiceName(std::string_view name);

  // The little-endian float32 values of a headerless file (1 to 3 trailing
  // bytes ignored). Throws LoadError (fileNotFound, invalidSize) and the
  // file system's error.
  static std::vector<float> loadFloatArray(const std::filesystem::path& file, std::int64_t expectedCount,
                                           const std::string& name);
  static PocketTtsConstantsBundle loadConstants(const std::filesystem::path& repositoryFolder);
  // Reads <repository>/constants_bin/<name>_audio_prompt.bin; never downloads.
  static PocketTtsVoiceData loadVoice(std::string_view voice, const std::filesystem::path& repositoryFolder);
  // A voice prompt's values from its bytes: 1 to 250 whole rows of 1024
  // floats, else LoadError::invalidSize named `name`.
  static PocketTtsVoiceData voiceFromBytes(std::span<const std::uint8_t> bytes, const std::string& name);
};

struct PocketTtsResourceDownloader {
  // The package's default subsystem, category "PocketTtsResourceDownloader".
  static const AppLogger& logger();

  // <base or the cache root>/Models/pocket-tts, fetched from the hub unless
  // every required entry is there.
  static std::filesystem::path downloadModels(const std::optional<std::filesystem::path>& base = std::nullopt,
                                              const DownloadUtils::ProgressHandler& progressHandler = nullptr);
  // The Mimi encoder bundle, fetched into a complete repository when missing.
  static std::filesystem::path downloadMimiEncoder(const std::optional<std::filesystem::path>& base = std::nullopt);
  // The voice's prompt, fetched first when it is not in "constants_bin". A
  // fetched prompt that is not 1 to 250 whole rows is not written; a body
  // over PocketTtsConstantsLoader::maxVoiceFileBytes is not fetched (the
  // transfer keeps AssetDownloader's bounds).
  static PocketTtsVoiceData downloadVoice(std::string_view voice, const std::filesystem::path& repositoryFolder);
};

}  // namespace vocalith
