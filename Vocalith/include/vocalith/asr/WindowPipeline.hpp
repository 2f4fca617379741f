// One model window through the recognizer's models: the preprocessor, the
// encoder (split front end only) and the token-and-duration decoder.
//
// Holds only its configuration: any thread may run windows through one, each
// with a decoder state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/AsrModelVersion.hpp"
#include "vocalith/asr/TdtDecoderState.hpp"
#include "vocalith/asr/TdtHypothesis.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class WindowPipeline {
 public:
  // The models of one run, taken together so that installing another set
  // meanwhile cannot mix two.
  struct Models {
    std::shared_ptr<mlrt::Model> preprocessor;
    std::shared_ptr<mlrt::Model> encoder;  // absent for the fused front end
    std::shared_ptr<mlrt::Model> decoder;
    std::shared_ptr<mlrt::Model> joint;
    std::optional<AsrModelVersion> version;
  };

  // The decoded hypothesis and the encoder's valid frame count.
  struct Result {
    TdtHypothesis hypothesis;
    std::int64_t encoderSequenceLength = 0;
  };

  explicit WindowPipeline(ASRConfig config) : config_(std::move(config)) {}

  // Runs one window (already padded) through the models and the decoder.
  // `actualLength`: samples of real audio (default: all); `actualAudioFrames`:
  // encoder frames of real audio (default: ceil(length / 1280)).
  // `decoderState` is updated in place. Throws ASRError (notInitialized
  // without the models, processingFailed for unusable outputs or a CTC-only
  // family), the runtime's errors, and CancellationError.
  Result run(const Models& models, const mlrt::PredictionOptions& options, std::span<const float> audioSamples,
             std::optional<std::int64_t> actualLength, std::optional<std::int64_t> actualAudioFrames,
             TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
             std::int64_t globalFrameOffset, std::stop_token stopToken) const;

  // The configuration the decoder works with for a model family: its encoder
  // width, and blank id 1024 for the families that have it. Throws ASRError
  // for a CTC-only family.
  static ASRConfig decoderConfig(const ASRConfig& config, AsrModelVersion version);

  // "audio_signal" (a [1, N] array borrowed from the shared array cache) and
  // "audio_length" (the actual length, default N).
  static mlrt::FeatureProviderPtr preparePreprocessorInput(std::span<const float> samples,
                                                           std::optional<std::int64_t> actualLength = std::nullopt);
  // The encoder's declared inputs, from the preprocessor's output first and
  // its input second; the output itself when it has them all.
  static mlrt::FeatureProviderPtr makeEncoderInput(const mlrt::Model& encoder,
                                                   const mlrt::FeatureProviderPtr& preprocessorOutput,
                                                   const mlrt::FeatureProviderPtr& preprocessorInput);

 private:
  ASRConfig config_;
};

}  // namespace vocalith
