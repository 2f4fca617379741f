#include "vocalith/tts/pocket/PocketTtsManager.hpp"

#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsResources.hpp"

namespace fs = std::filesystem;

namespace vocalith {

PocketTtsManager::PocketTtsManager(std::string_view defaultVoice, std::optional<fs::path> directory)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_unique<PocketTtsModelStore>(std::move(directory))),
      defaultVoice_(defaultVoice) {}

bool PocketTtsManager::isInitialized() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

std::string PocketTtsManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

void PocketTtsManager::initialize() {
  modelStore_->loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
  if (!isInitialized()) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::resolve(const std::optional<std::string>& voice) const {
  return voice ? *voice : defaultVoice();
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           const std::optional<std::string>& voice,
                                                                           bool postProcess, float temperature,
                                                                           std::optional<std::uint64_t> seed) {
  requireInitialized();
  const std::string chosen = resolve(voice);
  return PocketTtsSynthesizer::withModelStore(
      *modelStore_, [&] { return PocketTtsSynthesizer::synthesize(text, chosen, seed, postProcess, temperature); });
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       bool postProcess, float temperature) {
  return synthesizeDetailed(text, voice, postProcess, temperature).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesizeWithVoiceData(std::string_view text,
                                                                    const PocketTtsVoiceData& voice, bool postProcess,
                                                                    float temperature) {
  requireInitialized();
  return PocketTtsSynthesizer::withModelStore(*modelStore_,
                                              [&] {
                                                return PocketTtsSynthesizer::synthesizeWithVoiceData(
                                                    text, voice, std::nullopt, postProcess, temperature);
                                              })
      .audio;
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, bool postProcess, float temperature,
                                        std::optional<std::uint64_t> seed) {
  const std::vector<std::uint8_t> audio = synthesizeDetailed(text, voice, postProcess, temperature, seed).audio;
  AssetDownloader::writeDataAtomically(audio, outputURL);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string_view voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

}  // namespace vocalith
