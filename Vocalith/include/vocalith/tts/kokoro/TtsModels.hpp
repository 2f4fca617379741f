// The loaded Kokoro model variants, and the operation that produces them:
// fetch the Kokoro repository into the speech-synthesis cache when files are
// missing, load the requested variants, fall back once to a clean fetch when
// loading fails, and run one throw-away prediction per variant before handing
// the models out.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// A plain value: any thread may read one that no thread changes.
struct TtsModels {
  using Variant = ModelNames::TTS::Variant;
  using ModelPtr = std::shared_ptr<mlrt::Model>;

  std::map<Variant, ModelPtr> kokoroModels;

  // None when the variant is not loaded.
  ModelPtr model(Variant variant) const;
  std::set<Variant> availableVariants() const;

  // Category "TtsModels", the package's default subsystem.
  static const AppLogger& logger();

  // The speech-synthesis cache root, as ttsCacheDirectory() gives it.
  static std::filesystem::path cacheDirectory();

  // A non-empty set sorted by file name (15 s before 5 s); none or an empty
  // set: 5 s, then 15 s.
  static std::vector<Variant> orderedVariants(const std::optional<std::set<Variant>>& variants);

  // "5s" or "15s".
  static const char* label(Variant variant);

  // Loads the variants (both when none or an empty set is given) from
  // <directory or the cache root>/Models/kokoro, fetching the repository
  // first when a required file is missing. After a failed load the folder
  // "Models/kokoro" is deleted and the load runs once more; its error is the
  // result. Each model is warmed up once. Throws the cache root's error, the
  // loader's error and TTSError::modelNotFound for a variant the loader did
  // not deliver.
  static TtsModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                            const std::optional<std::filesystem::path>& directory = std::nullopt,
                            mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                            const DownloadUtils::ProgressHandler& progressHandler = nullptr);

  // One prediction on zero ids, a full mask, a zero style vector, zero phases
  // and fresh noise, with empty output backings; a failure is logged as a
  // warning, never thrown.
  static void warmUp(const mlrt::Model& model, Variant variant);
};

}  // namespace vocalith
