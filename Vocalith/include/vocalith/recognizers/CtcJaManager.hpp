// The Japanese CTC recognizer: one 15 s window through the models of
// CtcJaModels ("audio_signal" and "length" in, "mel_features" and
// "mel_length" between preprocessor and encoder, "encoder_output", then
// "ctc_logits"), decoded greedily. See CtcRecognizer for the pipeline and
// its thread safety.
#pragma once

#include <memory>
#include <optional>

#include "vocalith/recognizers/CtcJaModels.hpp"
#include "vocalith/recognizers/CtcRecognizer.hpp"

namespace vocalith {

class CtcJaManager : public CtcRecognizer {
 public:
  // Throws std::invalid_argument when the window or the rate is not positive.
  explicit CtcJaManager(CtcJaModels models, std::int64_t maxAudioSamples = 240000, std::int64_t sampleRate = 16000);

  // Downloads into the store's default folder when needed, loads, and makes
  // a recognizer of 240,000 samples at 16 kHz.
  static std::unique_ptr<CtcJaManager> load(const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                            const CtcJaModels::ProgressHandler& progressHandler = nullptr);

  const CtcJaModels& models() const { return models_; }

 private:
  CtcJaModels models_;
};

}  // namespace vocalith
