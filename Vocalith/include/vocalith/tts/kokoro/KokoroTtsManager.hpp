// The one object an application holds to speak text with the Kokoro voices:
// it prepares the models and resources once, then turns text into WAV bytes,
// a detailed result with per-chunk audio, or a WAV file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"
#include "vocalith/tts/kokoro/TtsModels.hpp"

namespace vocalith {

class KokoroModelCache;
class LexiconAssetManager;

// Thread safety: a manager serves one caller at a time (its fields are not
// guarded). Its model cache and lexicon asset manager guard themselves, so
// two managers may share one cache and synthesize at once.
class KokoroTtsManager {
 public:
  using Variant = ModelNames::TTS::Variant;

  explicit KokoroTtsManager(std::string_view defaultVoice = "af_heart", std::int64_t defaultSpeakerId = 0,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                            std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                            std::optional<TtsCustomLexicon> customLexicon = std::nullopt);
  ~KokoroTtsManager();
  KokoroTtsManager(const KokoroTtsManager&) = delete;
  KokoroTtsManager& operator=(const KokoroTtsManager&) = delete;

  // Category "KokoroTtsManager", the package's default subsystem.
  const AppLogger& logger() const { return logger_; }
  bool isInitialized() const { return isInitialized_; }
  const std::string& defaultVoice() const { return defaultVoice_; }
  std::int64_t defaultSpeakerId() const { return defaultSpeakerId_; }
  const std::set<std::string>& ensuredVoices() const { return ensuredVoices_; }
  const std::shared_ptr<KokoroModelCache>& modelCache() const { return modelCache_; }
  const std::optional<TtsModels>& ttsModels() const { return ttsModels_; }

  // Adopts the given models, fetches the lexicon file, the voices and the
  // lexicon resources, and makes the models' variants ready.
  void initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
  // The same after fetching and loading both variants.
  void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
  // Fetches the voices' files (and the default voice's); the first failure ends it.
  void preloadVoices(const std::optional<std::set<std::string>>& voices);

  std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       std::int64_t speakerId = 0,
                                       std::optional<Variant> variantPreference = std::nullopt,
                                       bool applyPostProcessing = false, float speed = 1.0f);
  KokoroSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                        const std::optional<std::string>& voice = std::nullopt,
                                                        std::int64_t speakerId = 0,
                                                        std::optional<Variant> variantPreference = std::nullopt,
                                                        bool applyPostProcessing = false, float speed = 1.0f);
  // Writes the WAV beside the destination first and renames it over it, so
  // an existing file stays untouched until the new one is complete.
  void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt, std::int64_t speakerId = 0,
                        std::optional<Variant> variantPreference = std::nullopt, bool applyPostProcessing = false,
                        float speed = 1.0f);

  // Fetches the voice's file first; on failure nothing changes.
  void setDefaultVoice(std::string_view voice, std::int64_t speakerId);
  void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
  const std::optional<TtsCustomLexicon>& customLexicon() const { return customLexicon_; }
  // Back to the uninitialised state; the cache, voice and lexicon stay.
  void cleanup();

  // The voice a request speaks with.
  std::string resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const;
  // Trimmed; blank gives "af_heart".
  static std::string normalizedVoiceName(std::string_view voice);

 private:
  void ensureAssets();

  AppLogger logger_;
  std::shared_ptr<KokoroModelCache> modelCache_;
  std::unique_ptr<LexiconAssetManager> lexiconAssets_;
  std::optional<TtsModels> ttsModels_;
  bool isInitialized_ = false;
  bool assetsReady_ = false;
  std::optional<std::filesystem::path> directory_;
  mlrt::ComputeUnits computeUnits_;
  std::string defaultVoice_;
  std::int64_t defaultSpeakerId_;
  std::set<std::string> ensuredVoices_;
  std::optional<TtsCustomLexicon> customLexicon_;
};

}  // namespace vocalith
