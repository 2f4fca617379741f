/*
 * Fits the shared CTC recognizer to the Japanese and the Mandarin models. Each manager supplies
 * its own feature names, since the two model sets name their inputs and outputs differently, and
 * the base class does the recognition. The static load functions get the files into the default
 * folder, load them and build the manager.
 */
#include "vocalith/recognizers/CtcJaManager.hpp"
#include "vocalith/recognizers/CtcZhCnManager.hpp"

namespace vocalith {
namespace {

constexpr CtcRecognizer::FeatureNames kJapaneseNames = {
    "length",       "mel_features", "mel_length",
    "mel_features", "mel_length",   "Failed to extract mel_features or mel_length from preprocessor output",
};

// Here the mel leaves the preprocessor as "mel" but enters the encoder as "audio_signal"; the
// Japanese set uses one name on both sides.
constexpr CtcRecognizer::FeatureNames kMandarinNames = {
    "audio_length", "mel",    "mel_length",
    "audio_signal", "length", "Failed to extract mel or mel_length from preprocessor output",
};

}  // namespace

// The base class is initialised before models_, so it reads models while that is still whole; the
// move comes last.
CtcJaManager::CtcJaManager(CtcJaModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : CtcRecognizer(models.preprocessor, models.encoder, models.decoder, models.vocabulary, models.blankId,
                    kJapaneseNames, maxAudioSamples, sampleRate),
      models_(std::move(models)) {}

std::unique_ptr<CtcJaManager> CtcJaManager::load(const std::optional<mlrt::ModelConfiguration>& configuration,
                                                 const CtcJaModels::ProgressHandler& progressHandler) {
  const auto folder = CtcJaModels::download(std::nullopt, false, progressHandler);
  // 240000 samples at 16000 per second make a window of 15 seconds; the recognizer cuts what lies
  // beyond it.
  return std::make_unique<CtcJaManager>(CtcJaModels::load(folder, configuration, progressHandler), 240000, 16000);
}

CtcZhCnManager::CtcZhCnManager(CtcZhCnModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : CtcRecognizer(models.preprocessor, models.encoder, models.decoder, models.vocabulary, models.blankId,
                    kMandarinNames, maxAudioSamples, sampleRate),
      models_(std::move(models)) {}

std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<mlrt::ModelConfiguration>& configuration,
                                                     const CtcZhCnModels::ProgressHandler& progressHandler) {
  const auto folder = CtcZhCnModels::download(std::nullopt, useInt8Encoder, false, false, progressHandler);
  return std::make_unique<CtcZhCnManager>(CtcZhCnModels::load(folder, useInt8Encoder, configuration, progressHandler),
                                          240000, 16000);
}

}  // namespace vocalith
