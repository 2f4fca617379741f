// The offline diarizer's loaded models: segmentation, filter bank, speaker
// embedding and PLDA projection ("Segmentation.mlmodelc", "FBank.mlmodelc",
// "Embedding.mlmodelc", "PldaRho.mlmodelc") and the PLDA psi vector
// ("plda-parameters.json"), all from the repository cached in the models
// folder's "speaker-diarization". Each of the two model groups (the three
// models on every compute unit, the filter bank on the CPU) is retried once
// after a failed load, from a fresh download.
//
// Thread safety: the record is a value; the models are immutable once loaded
// and may be shared by any number of runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct OfflineDiarizerModels {
  std::shared_ptr<mlrt::Model> segmentationModel;
  std::shared_ptr<mlrt::Model> fbankModel;
  std::shared_ptr<mlrt::Model> embeddingModel;
  std::shared_ptr<mlrt::Model> pldaRhoModel;
  std::vector<double> pldaPsi;
  // Seconds from the start of the load until the record was complete.
  double compilationDuration = 0;

  OfflineDiarizerModels(std::shared_ptr<mlrt::Model> segmentationModel, std::shared_ptr<mlrt::Model> fbankModel,
                        std::shared_ptr<mlrt::Model> embeddingModel, std::shared_ptr<mlrt::Model> pldaRhoModel,
                        std::vector<double> pldaPsi, double compilationDuration);

  // Category "OfflineDiarizerModels".
  static const AppLogger& logger();

  // Downloads what is missing of the repository into `directory` (the models
  // root that holds "speaker-diarization"; default: the models folder), then
  // loads the models and the psi vector. Throws the second attempt's error
  // of the downloader or the runtime, OfflineDiarizationError modelNotLoaded
  // for a model the loader did not return, and the psi file's errors.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const DownloadUtils::ProgressHandler& progressHandler = nullptr);
  // The same; the compute units are fixed and the argument is ignored.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory,
                                    mlrt::ComputeUnits ignoredComputeUnits,
                                    const DownloadUtils::ProgressHandler& progressHandler);

  // The psi vector from the first of "plda-parameters.json",
  // "speaker-diarization/…", "speaker-diarization-coreml/…" and
  // "speaker-diarization-offline/…" that exists in the folder. Throws
  // OfflineDiarizationError processingFailed (not found, not decodable,
  // empty), and the file system's and the JSON reader's errors unchanged.
  static std::vector<double> loadPldaPsi(const std::filesystem::path& folder);
  // The psi vector of the file's text: tensors.psi.data_base64, Base64 of
  // little-endian 32-bit floats (1 to 3 trailing bytes ignored).
  static std::vector<double> decodePldaPsi(std::string_view jsonText);
};

// Standard Base64, skipping every character outside the alphabet (line
// breaks, spaces); "=" may pad only the end. None when what remains is not
// whole groups of four.
std::optional<std::vector<std::uint8_t>> decodeBase64SkippingUnknown(std::string_view text);

}  // namespace vocalith
