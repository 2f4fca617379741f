// Everything the PocketTTS engine loads: the four generation models, the Mimi
// encoder (only when voice cloning asks for it), the constants bundle, the
// voices looked up so far and the repository folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/tts/pocket/PocketTtsResources.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// Thread safety: every operation takes the store's mutex; downloads run
// without it, so other callers may use the store meanwhile. Models and the
// constants bundle are shared read-only with the synthesizers.
class PocketTtsModelStore {
 public:
  using ModelPtr = std::shared_ptr<mlrt::Model>;

  // `directory`: the base folder (default: the speech-synthesis cache root).
  explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);
  PocketTtsModelStore(const PocketTtsModelStore&) = delete;
  PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;
  ~PocketTtsModelStore();

  // Subsystem "com.vocalith.tts", category "PocketTtsModelStore".
  const AppLogger& logger() const { return logger_; }

  // Fetches the repository when an entry is missing, then loads what is not
  // loaded yet: the four models (all or none) and the constants. Returns at
  // once when everything is loaded.
  void loadIfNeeded();

  // PocketTTSError::modelNotFound with the accessor's text when absent.
  ModelPtr condStep() const;
  ModelPtr flowlmStep() const;
  ModelPtr flowDecoder() const;
  ModelPtr mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  std::filesystem::path repositoryDirectory() const;

  // Cached under the name as given; loaded from disk or fetched the first time.
  PocketTtsVoiceData voiceData(std::string_view voice);

  void loadMimiEncoderIfNeeded();
  ModelPtr mimiEncoder() const;
  // Whether the encoder bundle is on disk in a known repository folder.
  bool isMimiEncoderAvailable() const;

  // A voice from an audio file or from 24 kHz mono samples, with the loaded
  // encoder (modelNotFound "Mimi encoder not loaded. ..." before it is).
  // Cloned voices are not cached.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
  PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  ModelPtr condStep_, flowlmStep_, flowDecoder_, mimiDecoder_, mimiEncoder_;
  std::shared_ptr<const PocketTtsConstantsBundle> constants_;
  std::map<std::string, PocketTtsVoiceData, std::less<>> voiceCache_;
  std::optional<std::filesystem::path> repoDirectory_;
  const std::optional<std::filesystem::path> directory_;
};

}  // namespace vocalith
