// The Qwen3 recognizer: a log-mel front end, an audio encoder that turns each
// second (100 mel frames) into 13 feature vectors, a chat prompt whose audio
// placeholders take those vectors, and a stateful decoder with a key-value
// cache of 512 positions, run once over the whole prompt and then once per
// generated token (greedy). The generated ids become text through the
// byte-level vocabulary. A named language adds a hint to the prompt; without
// one the model chooses the language itself.
//
// Every transcription makes its own decoder state, so nothing of one
// transcription reaches the next. Logs go to the process log under
// "Vocalith" / "Qwen3AsrManager", never to standard error.
//
// Thread safety: a manager serialises its calls (one at a time, callers
// wait), loading included.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/recognizers/Qwen3AsrConfig.hpp"
#include "vocalith/recognizers/Qwen3AsrModels.hpp"
#include "vocalith/recognizers/Qwen3RoPE.hpp"
#include "vocalith/recognizers/WhisperMelSpectrogram.hpp"

namespace vocalith {

class Qwen3AsrManager {
 public:
  // 128 rows of one value per frame (see WhisperMelSpectrogram).
  using MelSpectrogram = std::vector<std::vector<float>>;

  Qwen3AsrManager();
  Qwen3AsrManager(const Qwen3AsrManager&) = delete;
  Qwen3AsrManager& operator=(const Qwen3AsrManager&) = delete;

  // Loads the models of a folder; on failure the manager keeps what it had.
  void loadModels(const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all);
  // The loaded models (none before the first successful load), and a set
  // loaded elsewhere.
  std::optional<Qwen3AsrModels> models();
  void setModels(Qwen3AsrModels models);

  // 16 kHz mono samples. A language text that names no language is logged
  // and ignored. Throws Qwen3AsrError (fewer than 160 samples, models not
  // loaded, a prompt too long for the cache, missing model outputs) and the
  // runtime's errors.
  std::string transcribe(std::span<const float> audioSamples, std::optional<std::string_view> language = std::nullopt,
                         std::int64_t maxNewTokens = Qwen3AsrConfig::maxCacheLength);
  std::string transcribe(std::span<const float> audioSamples, Qwen3AsrConfig::Language language,
                         std::int64_t maxNewTokens = Qwen3AsrConfig::maxCacheLength);
  // The pipeline on a mel matrix: the frame count is the length of the first
  // row, shorter rows read as zeros past their end, rows past 128 are not
  // read. A matrix that has frames but fewer than 128 rows is refused.
  std::string transcribe(const MelSpectrogram& melSpectrogram, std::optional<std::string_view> language,
                         std::int64_t maxNewTokens = Qwen3AsrConfig::maxCacheLength);

  // --- the pipeline's parts ------------------------------------------------

  // The encoder's feature vectors for F frames: 13 per whole window of 100
  // frames, ⌈n / 8⌉ for a last window of n.
  static std::int64_t audioFeatureCount(std::int64_t frames);
  // The chat prompt around `audioFeatures` placeholders, with the
  // language's hint when one is given.
  static std::vector<std::int32_t> buildPrompt(std::int64_t audioFeatures,
                                               std::optional<Qwen3AsrConfig::Language> language);
  // The text of generated ids: only those after the first 151704 when there
  // is one, pieces joined, the byte-level symbols turned into bytes, decoded
  // as UTF-8 (each ill-formed sequence becomes U+FFFD) and trimmed.
  static std::string detokenize(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary);
  // The byte of each of the 256 byte-level symbols: 33–126, 161–172 and
  // 174–255 stand for themselves; the other 68 bytes, in increasing order,
  // are stood for by 256, 257, … 323.
  static const std::array<char32_t, 256>& byteSymbols();

 private:
  std::string transcribeLocked(const MelSpectrogram& mel, std::optional<std::string_view> language,
                               std::int64_t maxNewTokens);

  std::optional<Qwen3AsrModels> models_;
  Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
  std::mutex mutex_;
};

}  // namespace vocalith
