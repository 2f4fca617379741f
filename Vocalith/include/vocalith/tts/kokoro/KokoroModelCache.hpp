// The compiled Kokoro model variants of one manager once they are loaded, with
// each variant's token capacity and the width of the voice-style input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/tts/kokoro/TtsModels.hpp"

namespace vocalith {

// Thread safety: every operation takes the cache's mutex; a load lets go of it
// while the models are fetched, so other callers see the maps as they are
// meanwhile. Models handed out may be used from any thread.
class KokoroModelCache {
 public:
  using Variant = ModelNames::TTS::Variant;
  using ModelPtr = std::shared_ptr<mlrt::Model>;
  // Fetches and loads a set of variants; TtsModels::download by default.
  using Downloader =
      std::function<TtsModels(const std::set<Variant>& variants, const std::optional<std::filesystem::path>& directory,
                              mlrt::ComputeUnits computeUnits)>;

  explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt,
                            mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all, Downloader downloader = {});
  KokoroModelCache(const KokoroModelCache&) = delete;
  KokoroModelCache& operator=(const KokoroModelCache&) = delete;

  // Subsystem "com.vocalith.tts", category "KokoroModelCache".
  const AppLogger& logger() const { return logger_; }
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  mlrt::ComputeUnits computeUnits() const { return computeUnits_; }

  // Makes the variants ready (both when none or an empty set is given),
  // fetching only those never obtained. Throws the download's error and
  // TTSError::modelNotFound with the file name of a variant it did not deliver.
  void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
  ModelPtr model(Variant variant);
  std::int64_t tokenLength(Variant variant);
  // The width of "ref_s", read once from the 15 s variant when it is ready,
  // else from any ready one; an empty cache loads the 15 s variant for it.
  std::int64_t referenceDimension();
  // Makes the given models ready at once. Logs nothing.
  void registerPreloadedModels(const TtsModels& models);

  // What is ready now (for tests and diagnostics).
  std::set<Variant> readyVariants() const;

 private:
  void loadLocked(std::unique_lock<std::mutex>& lock, const std::optional<std::set<Variant>>& variants);
  ModelPtr referenceModelLocked() const;

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::map<Variant, ModelPtr> kokoroModels_;
  std::map<Variant, std::int64_t> tokenLengthCache_;
  std::map<Variant, ModelPtr> downloadedModels_;
  std::optional<std::int64_t> referenceDimension_;
  const std::optional<std::filesystem::path> directory_;
  const mlrt::ComputeUnits computeUnits_;
  Downloader downloader_;
};

}  // namespace vocalith
