// The model store of the Japanese token-and-duration recognizer and the
// record it loads: "Preprocessor.mlmodelc", "Encoder.mlmodelc",
// "Decoderv2.mlmodelc" (the prediction network), "Jointerv2.mlmodelc" and
// "vocab.json" from the repository folder "parakeet-tdt-ja".
//
// The store works as CtcJaModels does (see there): static, blocking, one
// retry after deleting the repository folder, the vocabulary read from the
// folder given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct TdtJaModels {
  static constexpr std::int64_t kBlankId = 3072;

  std::shared_ptr<mlrt::Model> preprocessor;
  std::shared_ptr<mlrt::Model> encoder;
  std::shared_ptr<mlrt::Model> decoder;  // the prediction network
  std::shared_ptr<mlrt::Model> joint;
  mlrt::ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  std::int64_t blankId = kBlankId;  // always 3072, whatever the vocabulary holds

  using ProgressHandler = DownloadUtils::ProgressHandler;

  // Category "TdtJaModels".
  static const AppLogger& logger();

  // The models folder followed by "parakeet-tdt-ja".
  static std::filesystem::path defaultCacheDirectory();
  // The four bundles and "vocab.json" are in the folder.
  static bool modelsExist(const std::filesystem::path& directory);

  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, const ProgressHandler& progressHandler = nullptr);
  static TdtJaModels load(const std::filesystem::path& directory,
                          const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                          const ProgressHandler& progressHandler = nullptr);
  static TdtJaModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                     const ProgressHandler& progressHandler = nullptr);

  static AsrVocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace vocalith
