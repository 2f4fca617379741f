/*
 * Holds the loaded PocketTTS models, constants and voice prompts behind one mutex and hands them
 * out as shared pointers or copies. loadIfNeeded fills the four synthesis models and the
 * constants, and the getters throw until their part is there. Downloads run with the mutex
 * released, while model loading runs with it held. The Mimi encoder has its own load call, which
 * must come before cloneVoice. Either load call records the repository folder that voiceData
 * needs.
 */
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include "mlrt/Model.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsVoiceCloner.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

mlrt::ModelConfiguration configuration() {
  mlrt::ModelConfiguration config;
  config.computeUnits = mlrt::ComputeUnits::cpuAndGPU;
  return config;
}

std::string secondsText(std::chrono::steady_clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

// Returns a reference to the guarded member itself, so the caller must still hold the mutex. The
// getters return by value, and that copy is made before their lock is released.
template <typename T>
const T& required(const T& value, const char* text) {
  if (!value) throw PocketTTSError::modelNotFoundWithReason(text);
  return value;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(std::optional<fs::path> directory)
    : logger_("com.vocalith.tts", "PocketTtsModelStore"), directory_(std::move(directory)) {}

PocketTtsModelStore::~PocketTtsModelStore() = default;

void PocketTtsModelStore::loadIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    // Only a store with every part loaded counts as loaded; a constants
    // failure is retried by the next call.
    if (condStep_ && flowlmStep_ && flowDecoder_ && mimiDecoder_ && constants_) return;
  }
  // Runs unlocked so that getters are not held up by a download. Two callers can both get here,
  // which is why the members are tested again once the lock is retaken.
  const fs::path repository = PocketTtsResourceDownloader::downloadModels(directory_);
  std::lock_guard lock(mutex_);
  repoDirectory_ = repository;
  if (!(condStep_ && flowlmStep_ && flowDecoder_ && mimiDecoder_)) {
    logger_.info("Loading PocketTTS CoreML models...");
    const auto start = std::chrono::steady_clock::now();
    const std::array<std::string_view, 4> names = {
        ModelNames::PocketTTS::condStepFile, ModelNames::PocketTTS::flowlmStepFile,
        ModelNames::PocketTTS::flowDecoderFile, ModelNames::PocketTTS::mimiDecoderFile};
    // Models collect in a local array first. If the third load throws, no member has changed, and
    // the next call loads the four again.
    std::array<ModelPtr, 4> loaded;
    for (std::size_t i = 0; i < names.size(); ++i) {
      loaded[i] = mlrt::Model::load(repository / std::string(names[i]), configuration());
      logger_.info("Loaded " + std::string(names[i]));
    }
    // The indexes follow the order of names above, so the two lists must change together.
    condStep_ = loaded[0];
    flowlmStep_ = loaded[1];
    flowDecoder_ = loaded[2];
    mimiDecoder_ = loaded[3];
    logger_.info("All PocketTTS models loaded in " + secondsText(start) + "s");
  }
  if (!constants_) {
    constants_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::loadConstants(repository));
    logger_.info("PocketTTS constants loaded");
  }
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  return required(condStep_, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  return required(flowlmStep_, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  return required(flowDecoder_, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  return required(mimiDecoder_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  return required(constants_, "PocketTTS constants not loaded");
}

fs::path PocketTtsModelStore::repositoryDirectory() const {
  std::lock_guard lock(mutex_);
  return *required(repoDirectory_, "PocketTTS repository not loaded");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(std::string_view voice) {
  fs::path repository;
  {
    std::lock_guard lock(mutex_);
    // The key is the voice name as given, before any cleaning: "alba" and "al-ba" get separate
    // entries though both read the same prompt file.
    if (const auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    repository = *required(repoDirectory_, "PocketTTS repository not loaded");
  }
  // A failed download throws before the cache is touched, so the next request for this voice tries
  // again.
  PocketTtsVoiceData data = PocketTtsResourceDownloader::downloadVoice(voice, repository);
  std::lock_guard lock(mutex_);
  voiceCache_[std::string(voice)] = data;
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoder_) return;
  }
  const fs::path encoder = PocketTtsResourceDownloader::downloadMimiEncoder(directory_);
  std::lock_guard lock(mutex_);
  // Lets voiceData work after loading just the encoder. A folder already recorded by loadIfNeeded
  // is kept.
  if (!repoDirectory_) repoDirectory_ = encoder.parent_path();
  logger_.info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  mimiEncoder_ = mlrt::Model::load(encoder, configuration());
  logger_.info("Mimi encoder loaded in " + secondsText(start) + "s");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  return required(mimiEncoder_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  // Until a load call has recorded the folder the answer is false, even if the encoder is already
  // on disk.
  if (!repoDirectory_) return false;
  std::error_code error;
  return fs::exists(*repoDirectory_ / std::string(ModelNames::PocketTTS::mimiEncoderFile), error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
  // The local pointer keeps the encoder alive while it runs, and the mutex is already free again,
  // so a long encoding does not block the getters.
  const ModelPtr encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
  const ModelPtr encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace vocalith
