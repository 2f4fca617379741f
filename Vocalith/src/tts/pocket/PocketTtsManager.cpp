/*
 * Puts one object in front of the synthesizer, the model store and the voice cloner. Synthesis and
 * session calls first require initialize() to have succeeded, settle on a voice, and then run
 * inside withModelStore so that the synthesizer can reach this manager's store. The cloning,
 * saving and loading of voices skip that requirement. A mutex guards the initialized flag and the
 * default voice, and is not held while models load or audio is generated.
 */
#include "vocalith/tts/pocket/PocketTtsManager.hpp"

#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsResources.hpp"
#include "vocalith/tts/pocket/PocketTtsVoiceCloner.hpp"

namespace fs = std::filesystem;

namespace vocalith {

// Construction only creates the store object; loading is requested later, by initialize().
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
  // Loading runs outside the lock, so isInitialized() and defaultVoice() do not wait for it. If it
  // throws, the flag is not set.
  modelStore_->loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

// Tests the flag at this moment only. The lock is released on return, so a cleanup() that comes
// later does not stop a call already past this check.
void PocketTtsManager::requireInitialized() const {
  if (!isInitialized()) throw PocketTTSError::modelNotFoundWithReason("PocketTTS model not initialized");
}

// Only an absent voice falls back to the default; an empty string that is passed in is used as
// given. defaultVoice() takes mutex_ itself, so call this without holding it.
std::string PocketTtsManager::resolve(const std::optional<std::string>& voice) const {
  return voice ? *voice : defaultVoice();
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           const std::optional<std::string>& voice,
                                                                           bool postProcess, float temperature,
                                                                           std::optional<std::uint64_t> seed) {
  requireInitialized();
  // The name is copied before synthesis starts, so a setDefaultVoice() from another thread affects
  // later calls and not this one.
  const std::string chosen = resolve(voice);
  // The binding is per thread: code that calls requireStore() on a thread with no bound store gets
  // processingFailed.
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
  // This call has no seed parameter and passes nullopt, so a caller who needs to choose the seed
  // with voice data has to use the streaming call or a session.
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
  // All audio is generated before the file is written, so a failed synthesis leaves outputURL
  // untouched.
  const std::vector<std::uint8_t> audio = synthesizeDetailed(text, voice, postProcess, temperature, seed).audio;
  AssetDownloader::writeDataAtomically(audio, outputURL);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                                        const std::optional<std::string>& voice,
                                                                        float temperature,
                                                                        std::optional<std::uint64_t> seed) {
  // An uninitialized manager throws here, at the call, and not later through the returned stream.
  // The default voice is also fixed at this point.
  requireInitialized();
  const std::string chosen = resolve(voice);
  return PocketTtsSynthesizer::withModelStore(
      *modelStore_, [&] { return PocketTtsSynthesizer::synthesizeStreaming(text, chosen, seed, temperature); });
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreamingWithVoiceData(
    std::string_view text, const PocketTtsVoiceData& voice, float temperature, std::optional<std::uint64_t> seed) {
  requireInitialized();
  return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
    return PocketTtsSynthesizer::synthesizeStreamingWithVoiceData(text, voice, seed, temperature);
  });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                std::optional<std::uint64_t> seed, float temperature) {
  requireInitialized();
  // A named voice is first turned into voice data by the store, so both makeSession overloads
  // continue on the same path.
  const PocketTtsVoiceData voiceData = modelStore_->voiceData(resolve(voice));
  return makeSessionUnchecked(voiceData, seed, temperature);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voice,
                                                                std::optional<std::uint64_t> seed, float temperature) {
  requireInitialized();
  return makeSessionUnchecked(voice, seed, temperature);
}

// Does not test the flag itself. Both makeSession overloads do so before calling it, and a new
// caller must do the same.
std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSessionUnchecked(const PocketTtsVoiceData& voice,
                                                                         std::optional<std::uint64_t> seed,
                                                                         float temperature) {
  return PocketTtsSynthesizer::withModelStore(
      *modelStore_, [&] { return PocketTtsSynthesizer::makeSession(voice, seed, temperature); });
}

void PocketTtsManager::setDefaultVoice(std::string_view voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

// Clears the flag and nothing else: modelStore_ stays alive with what it holds. Later synthesis
// calls throw until initialize() runs again.
void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
  // The encoder is requested on each clone call, before the store uses it, so cloning works
  // without a prior initialize().
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) const {
  PocketTtsVoiceCloner::save(voice, url);
}

// The voice is returned only after it has been saved; if saving throws, the caller receives
// neither.
PocketTtsVoiceData PocketTtsManager::cloneVoiceAndSave(const fs::path& audioFile, const fs::path& url) {
  PocketTtsVoiceData voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::save(voice, url);
  return voice;
}

// Reads the voice through the cloner alone, without the model store, so it can be called before
// initialize().
PocketTtsVoiceData PocketTtsManager::loadVoice(const fs::path& url) const { return PocketTtsVoiceCloner::load(url); }

}  // namespace vocalith
