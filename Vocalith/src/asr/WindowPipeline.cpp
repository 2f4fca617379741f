/*
 * Runs one window of audio through the preprocessor, the encoder if there is one, and the TDT
 * decoder, and returns the hypothesis with the encoder's valid frame count. Each stage's output is
 * checked before the next relies on it, so a bad length or a non-finite value ends the window with
 * an error. The decoder settings are derived from the model version for each run. The caller's
 * decoderState is passed by reference to the decoder, and a stop request is tested before each
 * model call and handed on to the decoder.
 */
#include "vocalith/asr/WindowPipeline.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "TokenRange.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/asr/FeatureProviderFactory.hpp"
#include "vocalith/asr/TdtDecoderV2.hpp"
#include "vocalith/asr/TdtDecoderV3.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/runtime/MLArrayCache.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

void checkCancellation(const std::stop_token& stopToken) {
  if (stopToken.stop_requested()) throw CancellationError();
}

}  // namespace

ASRConfig WindowPipeline::decoderConfig(const ASRConfig& config, AsrModelVersion version) {
  ASRConfig decoderConfig = config;
  // Set before the switch, so that the config taken from TdtDecoderV2 below is built from one that
  // already has this version's encoder size.
  decoderConfig.encoderHiddenSize = version.encoderHiddenSize();
  switch (version.value()) {
    case AsrModelVersion::Case::v3:
    case AsrModelVersion::Case::tdtJa: break;
    case AsrModelVersion::Case::v2:
    // TdtDecoderV2 is built only for the config it derives; run() gives that config to a
    // TdtDecoderV3, which does the decoding for these versions too.
    case AsrModelVersion::Case::tdtCtc110m: decoderConfig = TdtDecoderV2(decoderConfig).config; break;
    case AsrModelVersion::Case::ctcZhCn:
      throw ASRError::processingFailed(
          "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    case AsrModelVersion::Case::ctcJa:
      throw ASRError::processingFailed(
          "CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager instead.");
  }
  return decoderConfig;
}

mlrt::FeatureProviderPtr WindowPipeline::preparePreprocessorInput(std::span<const float> samples,
                                                                  std::optional<std::int64_t> actualLength) {
  const auto n = static_cast<std::int64_t>(samples.size());
  mlrt::MultiArrayPtr audio = MLArrayCache::shared().getArray({1, n}, mlrt::DataType::float32);
  // Unlike run(), this copies the samples into an array from the shared cache, so the result does
  // not depend on the caller's buffer. The copy fills all n elements.
  std::memcpy(audio->data(), samples.data(), samples.size() * sizeof(float));
  const auto length = makeMLMultiArray({1}, mlrt::DataType::int32);
  // The length may differ from the array size: 240000 samples with an actualLength of 100000 are
  // passed whole, with 100000 as audio_length.
  length->setValue(0, static_cast<double>(actualLength.value_or(n)));
  return makeFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

mlrt::FeatureProviderPtr WindowPipeline::makeEncoderInput(const mlrt::Model& encoder,
                                                          const mlrt::FeatureProviderPtr& preprocessorOutput,
                                                          const mlrt::FeatureProviderPtr& preprocessorInput) {
  const auto& required = encoder.modelDescription().inputDescriptionsByName;
  // When the preprocessor's output already holds every input the encoder names, it is passed on as
  // it is and no dictionary is built.
  const bool complete = std::all_of(required.begin(), required.end(), [&](const auto& entry) {
    return preprocessorOutput->featureValue(entry.first).has_value();
  });
  if (complete) return preprocessorOutput;

  std::map<std::string, mlrt::FeatureValue> features;
  for (const auto& [name, description] : required) {
    // The preprocessor's output wins over its input when both have the name. The original input
    // serves for encoders that also ask for something like audio_length.
    if (auto value = preprocessorOutput->featureValue(name)) {
      features[name] = *value;
    } else if (auto fallback = preprocessorInput->featureValue(name)) {
      features[name] = *fallback;
    } else {
      const auto joined = [](const std::set<std::string>& names) {
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
        return text;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + joined(preprocessorOutput->featureNames()) +
                                       ", fallback inputs: " + joined(preprocessorInput->featureNames()));
    }
  }
  return std::make_shared<mlrt::DictionaryFeatureProvider>(std::move(features));
}

WindowPipeline::Result WindowPipeline::run(const Models& models, const mlrt::PredictionOptions& options,
                                           std::span<const float> audioSamples,
                                           std::optional<std::int64_t> actualLength,
                                           std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                                           std::int64_t contextFrameAdjustment, bool isLastChunk,
                                           std::int64_t globalFrameOffset, std::stop_token stopToken) const {
  if (!models.preprocessor) throw ASRError::notInitialized();
  // The samples are read where they lie: the runtime reads contiguous float
  // inputs in place, so no window-sized copy is made.
  const auto n = static_cast<std::int64_t>(audioSamples.size());
  // wrap() takes a mutable pointer, hence the cast. The array does not own the samples, and
  // makeEncoderInput() may hand it on to the encoder, so the caller's memory must stay valid until
  // both predictions are done.
  const auto audio =
      mlrt::MultiArray::wrap(const_cast<float*>(audioSamples.data()), {1, n}, mlrt::DataType::float32, {n, 1});
  const auto length = makeMLMultiArray({1}, mlrt::DataType::int32);
  length->setValue(0, static_cast<double>(actualLength.value_or(n)));
  const mlrt::FeatureProviderPtr input = makeFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});

  // The prediction calls take no stop token, so a stop requested while a model runs is noticed
  // only at the next check.
  checkCancellation(stopToken);
  mlrt::FeatureProviderPtr encoderOutput = models.preprocessor->prediction(*input, options);
  if (models.encoder) {
    if (const mlrt::MultiArrayPtr melLength = encoderOutput->multiArray("mel_length")) {
      // The count itself is not needed here; the call is made for its check, so that a bad length
      // is reported against the preprocessor before the encoder runs.
      detail::lengthOutput(melLength, "Preprocessor output mel_length");
    }
    const mlrt::FeatureProviderPtr encoderInput = makeEncoderInput(*models.encoder, encoderOutput, input);
    checkCancellation(stopToken);
    encoderOutput = models.encoder->prediction(*encoderInput, options);
  }

  // Without a separate encoder this is still the preprocessor's output, so that model must supply
  // encoder and encoder_length itself.
  const mlrt::MultiArrayPtr encoded = encoderOutput->multiArray("encoder");
  if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
  // The error names the model that really made the array, which is the preprocessor when there is
  // no encoder.
  detail::checkFinite(*encoded, models.encoder ? *models.encoder : *models.preprocessor, "encoder");
  const mlrt::MultiArrayPtr encodedLength = encoderOutput->multiArray("encoder_length");
  if (!encodedLength || encodedLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  const std::int64_t validFrames = detail::lengthOutput(encodedLength, "Encoder output encoder_length");

  // This count comes from the audio length, or from the caller, and is passed beside validFrames,
  // which is what the model reported.
  const std::int64_t frames =
      actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(actualLength.value_or(n)));

  // The version and the decoding models are needed only from here on, so a set without them fails
  // after the encoder has run, not before.
  if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
  TdtDecoderV3 decoder(decoderConfig(config_, *models.version));
  decoder.modelInference.predictionOptions = AsrModels::optimizedPredictionOptions();
  Result result;
  result.hypothesis =
      decoder.decodeWithTimings(encoded, validFrames, frames, *models.decoder, *models.joint, decoderState,
                                contextFrameAdjustment, isLastChunk, globalFrameOffset, stopToken);
  result.encoderSequenceLength = validFrames;
  return result;
}

}  // namespace vocalith
