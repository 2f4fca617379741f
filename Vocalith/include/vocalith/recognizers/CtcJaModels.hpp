// The model store of the Japanese CTC recognizer and the record it loads:
// "Preprocessor.mlmodelc", "Encoder.mlmodelc" and "CtcDecoder.mlmodelc" with
// "vocab.json" from the repository folder "parakeet-ctc-ja".
//
// Every operation is static and blocks its caller. The folder given to
// download, load and downloadAndLoad is the repository folder itself: its
// parent is the models folder in which the downloader fills the folder named
// after the repository, while the vocabulary is read from the folder given.
// A failed load is retried once after the repository folder is deleted.
// Concurrent operations on one folder are not coordinated beyond the
// downloader's own lock.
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

struct CtcJaModels {
  static constexpr std::int64_t kBlankId = 3072;

  std::shared_ptr<mlrt::Model> preprocessor;  // 16 kHz samples to mel features
  std::shared_ptr<mlrt::Model> encoder;       // mel features to encoder frames
  std::shared_ptr<mlrt::Model> decoder;       // the CTC head: frames to per-frame token logits
  mlrt::ModelConfiguration configuration;     // what the store was asked to load with
  AsrVocabulary vocabulary;
  std::int64_t blankId = kBlankId;

  using ProgressHandler = DownloadUtils::ProgressHandler;

  // Category "CtcJaModels".
  static const AppLogger& logger();

  // The models folder followed by "parakeet-ctc-ja".
  static std::filesystem::path defaultCacheDirectory();
  // The three bundles and "vocab.json" are in the folder.
  static bool modelsExist(const std::filesystem::path& directory);

  // Makes sure the models are in the folder (default: defaultCacheDirectory())
  // and load, and returns the folder. With `force` the folder is removed and
  // fetched again; without it a complete folder is returned as it is.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, const ProgressHandler& progressHandler = nullptr);
  // Without a configuration: CPU and Neural Engine with low-precision
  // accumulation allowed. Throws AsrModelsError (a bundle missing from what
  // was loaded, the vocabulary), the downloader's and the runtime's errors.
  static CtcJaModels load(const std::filesystem::path& directory,
                          const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                          const ProgressHandler& progressHandler = nullptr);
  static CtcJaModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                     const ProgressHandler& progressHandler = nullptr);

  // "vocab.json" of the folder: an array of pieces, or an object whose
  // decimal member names are the ids.
  static AsrVocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace vocalith
