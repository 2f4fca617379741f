// The Japanese token-and-duration recognizer: one 15 s window through the
// preprocessor ("audio_signal", "length" -> "mel_features", "mel_length") and
// the encoder (-> "encoder_output", "encoder_length") of TdtJaModels, decoded
// by the batch recognizer's TdtDecoderV3 with the store's prediction and
// joint networks, and the ids turned into text with the store's vocabulary.
//
// Every transcription decodes from a copy of decoderState() and, when it
// succeeds, leaves a fresh state behind; a failed one leaves the state as it
// was. So no state is carried from one call to the next.
//
// Thread safety: a recognizer serialises its calls (one at a time, callers
// wait), the accessors of the decoder state included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/TdtDecoderState.hpp"
#include "vocalith/asr/TdtDecoderV3.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/recognizers/TdtJaModels.hpp"

namespace vocalith {

class TdtJaManager {
 public:
  // The decoding configuration of every recognizer: 16 kHz, blank 3072,
  // duration bins 0 … 4, at most 10 symbols per step and 150 per chunk.
  static ASRConfig decodingConfig();
  // Category "TdtJaManager".
  static const AppLogger& logger();

  // Throws std::invalid_argument when the window is not positive.
  explicit TdtJaManager(TdtJaModels models, std::int64_t maxAudioSamples = 240000, std::int64_t sampleRate = 16000);
  TdtJaManager(const TdtJaManager&) = delete;
  TdtJaManager& operator=(const TdtJaManager&) = delete;

  // Downloads into the store's default folder when needed, loads, and makes
  // a recognizer of 240,000 samples at 16 kHz.
  static std::unique_ptr<TdtJaManager> load(const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                            const TdtJaModels::ProgressHandler& progressHandler = nullptr);

  const TdtJaModels& models() const { return models_; }
  std::int64_t maxAudioSamples() const { return maxAudioSamples_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  const ASRConfig& config() const { return config_; }

  // The state the next transcription starts from (a copy that owns its arrays).
  TdtDecoderState decoderState();
  void setDecoderState(const TdtDecoderState& state);

  // 16 kHz mono samples; `actualLength` (default: the number of samples) is
  // the meaningful part, capped at the window. Throws
  // ASRError.processingFailed for a missing model output, and the runtime's
  // and the decoder's errors.
  std::string transcribe(std::span<const float> samples, std::optional<std::int64_t> actualLength = std::nullopt);
  // The file converted to 16 kHz mono (whatever sampleRate() holds), then transcribed.
  std::string transcribe(const std::filesystem::path& url);
  // decoderState() becomes a fresh state.
  void resetDecoderState();
  // The pieces of the ids (the blank and ids without a piece skipped), U+2581
  // as a space, spaces and tabs trimmed at both ends.
  std::string convertTokensToText(const std::vector<std::int64_t>& tokenIds) const;

 private:
  std::string transcribeLocked(std::span<const float> samples, std::optional<std::int64_t> actualLength);

  TdtJaModels models_;
  std::int64_t maxAudioSamples_;
  std::int64_t sampleRate_;
  ASRConfig config_;
  TdtDecoderV3 tdtDecoder_;
  TdtDecoderState decoderState_;
  std::mutex mutex_;
};

}  // namespace vocalith
