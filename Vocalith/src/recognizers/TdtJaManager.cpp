/*
 * Transcribes one fixed-size window of audio per call. The samples are padded or cut to the
 * window, then pass through preprocessor, encoder and the decoder with its joint model, and the
 * resulting token ids become text. The decoder state is kept between calls so that a caller can
 * read or replace it, but a successful transcription ends by putting a fresh one in its place. The
 * public transcribe and state methods take one mutex, and the state crosses that border only as a
 * deep copy.
 */
#include "vocalith/recognizers/TdtJaManager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "asr/TokenRange.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/PieceText.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

using mlrt::DataType;
using mlrt::FeatureValue;

constexpr std::int64_t kDecoderLayers = 2;
constexpr std::size_t kLoggedTokens = 20;

// A fresh two-layer state; the process cannot go on without one.
TdtDecoderState freshState() {
  try {
    return TdtDecoderState(kDecoderLayers);
  } catch (...) {
    const std::string text = "Failed to allocate decoder state: " + errorDescription(std::current_exception());
    TdtJaManager::logger().fault(text);
    std::abort();
  }
}

// A null array stays null; otherwise a new array of the same shape and type receives the contents.
mlrt::MultiArrayPtr copyOf(const mlrt::MultiArrayPtr& array) {
  if (!array) return nullptr;
  mlrt::MultiArrayPtr copy = mlrt::MultiArray::make(array->shape(), array->dataType());
  copy->copyFrom(*array);
  return copy;
}

// A state that shares no array with the original.
TdtDecoderState independentCopy(const TdtDecoderState& state) {
  // This copies the plain fields, but its array pointers still refer to the original's arrays
  // until the next three lines replace them.
  TdtDecoderState copy = state;
  copy.hiddenState = copyOf(state.hiddenState);
  copy.cellState = copyOf(state.cellState);
  copy.predictorOutput = copyOf(state.predictorOutput);
  return copy;
}

std::string idList(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  // Long lists are cut without a mark: of 25 ids, the first 20 appear.
  for (std::size_t i = 0; i < ids.size() && i < kLoggedTokens; ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

}  // namespace

ASRConfig TdtJaManager::decodingConfig() {
  ASRConfig config;
  config.sampleRate = 16000;
  config.tdtConfig.includeTokenDuration = true;
  config.tdtConfig.maxSymbolsPerStep = 10;
  config.tdtConfig.durationBins = {0, 1, 2, 3, 4};
  // The decoder takes its blank id from here, while the text conversion uses models_.blankId. The
  // two have to match; TdtJaModels::load sets the latter from the same constant.
  config.tdtConfig.blankId = TdtJaModels::kBlankId;
  config.tdtConfig.boundarySearchFrames = 20;
  config.tdtConfig.maxTokensPerChunk = 150;
  config.tdtConfig.consecutiveBlankLimit = 5;
  config.encoderHiddenSize = 1024;
  config.streamingEnabled = true;
  config.streamingThreshold = 480000;
  return config;
}

const AppLogger& TdtJaManager::logger() {
  static const AppLogger instance("TdtJaManager");
  return instance;
}

TdtJaManager::TdtJaManager(TdtJaModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : models_(std::move(models)),
      maxAudioSamples_(maxAudioSamples),
      sampleRate_(sampleRate),
      config_(decodingConfig()),
      tdtDecoder_(config_),
      decoderState_(freshState()) {
  // The window size becomes a dimension of the input array and the upper bound of the clamp in
  // transcribeLocked, so it must be positive.
  if (maxAudioSamples <= 0) {
    throw std::invalid_argument("TDT ja recognizer: the window must hold at least one sample, not " +
                                std::to_string(maxAudioSamples));
  }
  if (sampleRate <= 0) {
    throw std::invalid_argument("TDT ja recognizer: the sample rate must be positive, not " +
                                std::to_string(sampleRate));
  }
  if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.joint) {
    throw std::invalid_argument("TDT ja recognizer: a model is missing");
  }
}

std::unique_ptr<TdtJaManager> TdtJaManager::load(const std::optional<mlrt::ModelConfiguration>& configuration,
                                                 const TdtJaModels::ProgressHandler& progressHandler) {
  const auto folder = TdtJaModels::download(std::nullopt, false, progressHandler);
  // A window of 240000 samples at 16000 per second is 15 s.
  return std::make_unique<TdtJaManager>(TdtJaModels::load(folder, configuration, progressHandler), 240000, 16000);
}

TdtDecoderState TdtJaManager::decoderState() {
  const std::lock_guard lock(mutex_);
  // The caller gets its own arrays and can use them without the lock while a transcription runs.
  return independentCopy(decoderState_);
}

void TdtJaManager::setDecoderState(const TdtDecoderState& state) {
  const std::lock_guard lock(mutex_);
  decoderState_ = independentCopy(state);
}

void TdtJaManager::resetDecoderState() {
  const std::lock_guard lock(mutex_);
  decoderState_ = freshState();
}

std::string TdtJaManager::transcribe(std::span<const float> samples, std::optional<std::int64_t> actualLength) {
  const std::lock_guard lock(mutex_);
  return transcribeLocked(samples, actualLength);
}

std::string TdtJaManager::transcribe(const std::filesystem::path& url) {
  const AudioConverter converter(16000.0, false);
  // The file is read and resampled before the lock is taken, so a slow file does not hold up other
  // callers.
  const std::vector<float> samples = converter.resampleAudioFile(url);
  const std::lock_guard lock(mutex_);
  return transcribeLocked(samples, std::nullopt);
}

// The caller holds mutex_.
std::string TdtJaManager::transcribeLocked(std::span<const float> samples, std::optional<std::int64_t> actualLength) {
  const std::int64_t meaningful = actualLength.value_or(static_cast<std::int64_t>(samples.size()));

  const mlrt::MultiArrayPtr audio = mlrt::MultiArray::make({1, maxAudioSamples_}, DataType::float32);
  // A new array is zero-filled: only the samples are copied in.
  const std::size_t copied = std::min(samples.size(), static_cast<std::size_t>(maxAudioSamples_));
  // With a window of 240000, an input of 80000 samples leaves 160000 zeros behind it, and of an
  // input of 300000 the last 60000 are ignored.
  std::copy_n(samples.begin(), copied, audio->dataAs<float>());
  const mlrt::MultiArrayPtr length = makeMLMultiArray({1}, DataType::int32);
  // The length tells the model where padding begins. It is held within the window, so a negative
  // actualLength becomes 0, and within 32 bits, because the array holds int32 values.
  length->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::clamp<std::int64_t>(meaningful, 0, maxAudioSamples_), std::numeric_limits<std::int32_t>::max()));

  const auto preprocessed = models_.preprocessor->prediction(
      mlrt::DictionaryFeatureProvider({{"audio_signal", FeatureValue(audio)}, {"length", FeatureValue(length)}}));
  const mlrt::MultiArrayPtr mel = preprocessed->multiArray("mel_features");
  const mlrt::MultiArrayPtr melLength = preprocessed->multiArray("mel_length");
  if (!mel || !melLength) throw ASRError::processingFailed("Failed to get preprocessor output");
  detail::lengthOutput(melLength, "Preprocessor output mel_length");

  const auto encoded = models_.encoder->prediction(
      mlrt::DictionaryFeatureProvider({{"mel_features", FeatureValue(mel)}, {"mel_length", FeatureValue(melLength)}}));
  const mlrt::MultiArrayPtr encoderOutput = encoded->multiArray("encoder_output");
  const mlrt::MultiArrayPtr encoderLengthArray = encoded->multiArray("encoder_length");
  // The count is tested as well, since an empty length array would have no value to read.
  if (!encoderOutput || !encoderLengthArray || encoderLengthArray->count() < 1) {
    throw ASRError::processingFailed("Failed to get encoder output");
  }
  const std::int64_t encoderLength = detail::lengthOutput(encoderLengthArray, "Encoder output encoder_length");

  // Decoding works on a copy, so an exception from here on leaves decoderState_ as it was before
  // the call.
  TdtDecoderState working = independentCopy(decoderState_);
  const TdtHypothesis hypothesis = tdtDecoder_.decodeWithTimings(encoderOutput, encoderLength, encoderLength,
                                                                 *models_.decoder, *models_.joint, working, 0, true, 0);
  logger().info("Decoded tokens: " + idList(hypothesis.ySequence));
  detail::checkTokenIds(hypothesis.ySequence, models_.vocabulary, "Joint decision output token_id", models_.blankId);
  std::string text = convertTokensToText(hypothesis.ySequence);
  logger().info("Final text: '{}'", unilog::Private{text});
  // Reached only on success. The state that decoding arrived at is dropped, so one given through
  // setDecoderState serves a single successful transcription.
  decoderState_ = freshState();
  return text;
}

std::string TdtJaManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
  // Trimming comes last so that it also removes spaces made from word marks at either end.
  return recognizers::trimSpacesAndTabs(
      recognizers::wordMarksToSpaces(recognizers::joinPieces(tokenIds, models_.vocabulary, models_.blankId)));
}

}  // namespace vocalith
