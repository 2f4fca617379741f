// The loaded model set of the segmentation-and-embedding diarizer: the
// segmentation model ("pyannote_segmentation.mlmodelc") and the speaker
// embedding model ("wespeaker_v2.mlmodelc") of the repository
// "Vocalithlabs/speaker-diarization-coreml", kept in the cache folder
// "speaker-diarization". Downloads and loads go through the shared loader; a
// failed first load is logged, the folder deleted and the load tried once more.
// The store keeps nothing between calls; a set may be shared (the models are
// immutable once loaded).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// The diarizer's namespace type; it declares nothing.
struct CoreMLDiarizer {};

struct DiarizerModels {
  std::shared_ptr<mlrt::Model> segmentationModel;
  std::shared_ptr<mlrt::Model> embeddingModel;
  // Seconds the operation that made the set took (downloads and a retry included).
  double compilationDuration = 0;

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const ModelNames::FileSet& requiredModels();
  // Category "DiarizerModels".
  static const AppLogger& logger();
  // Low-precision GPU accumulation allowed; CPU and Neural Engine when the
  // environment holds "CI" (any value), otherwise all units.
  static mlrt::ModelConfiguration defaultConfiguration();

  // Fetches what is missing into <parent of `directory`>/speaker-diarization
  // (default: the cache folder) and loads both models with the
  // configuration's compute units. Throws DiarizerError modelDownloadFailed
  // when a model is missing from the loaded set, and the second attempt's
  // error of the loader, the file system or the runtime.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = nullptr);
  // Loads two compiled bundles as they are, without any download; the
  // runtime's errors pass through.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt);
};

}  // namespace vocalith
