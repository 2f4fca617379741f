// The Mandarin (zh-CN) CTC recognizer: one 15 s window through the models of
// CtcZhCnModels ("audio_signal" and "audio_length" in, "mel" and
// "mel_length" out, given to the encoder as "audio_signal" and "length",
// "encoder_output", then "ctc_logits"), decoded greedily. See CtcRecognizer
// for the pipeline and its thread safety.
#pragma once

#include <memory>
#include <optional>

#include "vocalith/recognizers/CtcRecognizer.hpp"
#include "vocalith/recognizers/CtcZhCnModels.hpp"

namespace vocalith {

class CtcZhCnManager : public CtcRecognizer {
 public:
  // Throws std::invalid_argument when the window or the rate is not positive.
  explicit CtcZhCnManager(CtcZhCnModels models, std::int64_t maxAudioSamples = 240000, std::int64_t sampleRate = 16000);

  // Downloads into the store's default folder when needed (the chosen
  // encoder only), loads, and makes a recognizer of 240,000 samples at 16 kHz.
  static std::unique_ptr<CtcZhCnManager> load(
      bool useInt8Encoder = true, const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
      const CtcZhCnModels::ProgressHandler& progressHandler = nullptr);

  const CtcZhCnModels& models() const { return models_; }

 private:
  CtcZhCnModels models_;
};

}  // namespace vocalith
