// The front door of the PocketTTS engine: one model store, loaded by
// initialize(), bound for every synthesis. It speaks whole texts (WAV data, a
// detailed result, a file), streams frames, opens sessions, and clones, saves
// and loads voices.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSession.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace vocalith {

// Thread safety: any thread may call any operation; the flag and the default
// voice are guarded by the manager's mutex and read once at the start of an
// operation, and the store guards itself.
class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string_view defaultVoice = PocketTtsConstants::defaultVoice,
                            std::optional<std::filesystem::path> directory = std::nullopt);
  PocketTtsManager(const PocketTtsManager&) = delete;
  PocketTtsManager& operator=(const PocketTtsManager&) = delete;

  // Category "PocketTtsManager", the package's default subsystem.
  const AppLogger& logger() const { return logger_; }
  bool isInitialized() const;
  std::string defaultVoice() const;
  PocketTtsModelStore& modelStore() { return *modelStore_; }

  // Loads the store; on success the guarded operations work.
  void initialize();

  // Guarded: PocketTTSError::modelNotFound "PocketTTS model not initialized"
  // before initialize() and after cleanup(). Each call draws fresh noise.
  std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       bool postProcess = false,
                                       float temperature = PocketTtsConstants::defaultTemperature);
  std::vector<std::uint8_t> synthesizeWithVoiceData(std::string_view text, const PocketTtsVoiceData& voice,
                                                    bool postProcess = false,
                                                    float temperature = PocketTtsConstants::defaultTemperature);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           bool postProcess = false,
                                                           float temperature = PocketTtsConstants::defaultTemperature,
                                                           std::optional<std::uint64_t> seed = std::nullopt);
  // Writes the WAV beside the destination and renames it over it, so an
  // existing file survives a failure.
  void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt, bool postProcess = false,
                        float temperature = PocketTtsConstants::defaultTemperature,
                        std::optional<std::uint64_t> seed = std::nullopt);

  // Guarded. The stream is returned once its producer runs; preparation
  // errors are thrown here, generation errors end the stream.
  PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text,
                                                        const std::optional<std::string>& voice = std::nullopt,
                                                        float temperature = PocketTtsConstants::defaultTemperature,
                                                        std::optional<std::uint64_t> seed = std::nullopt);
  PocketTtsSynthesizer::FrameStream synthesizeStreamingWithVoiceData(
      std::string_view text, const PocketTtsVoiceData& voice,
      float temperature = PocketTtsConstants::defaultTemperature, std::optional<std::uint64_t> seed = std::nullopt);

  // Guarded. A running session with the voice prefilled; the seed is passed
  // on (none: a random one).
  std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                std::optional<std::uint64_t> seed = std::nullopt,
                                                float temperature = PocketTtsConstants::defaultTemperature);
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice,
                                                std::optional<std::uint64_t> seed = std::nullopt,
                                                float temperature = PocketTtsConstants::defaultTemperature);

  // Not validated; the next operation without a voice looks it up.
  void setDefaultVoice(std::string_view voice);
  // The guarded operations fail again; nothing loaded is freed.
  void cleanup();
  // Whether the encoder lies in the store's known repository folder.
  bool isVoiceCloningAvailable() const;

  // Voice cloning works without initialize(): the encoder (and the
  // repository when missing) is fetched and loaded on first use.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);
  // Written aside and renamed over the destination.
  void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const;
  PocketTtsVoiceData cloneVoiceAndSave(const std::filesystem::path& audioFile, const std::filesystem::path& url);
  PocketTtsVoiceData loadVoice(const std::filesystem::path& url) const;

 private:
  void requireInitialized() const;
  std::shared_ptr<PocketTtsSession> makeSessionUnchecked(const PocketTtsVoiceData& voice,
                                                         std::optional<std::uint64_t> seed, float temperature);
  std::string resolve(const std::optional<std::string>& voice) const;

  AppLogger logger_;
  std::unique_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace vocalith
