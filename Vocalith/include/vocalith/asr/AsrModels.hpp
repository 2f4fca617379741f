// One loaded model set of the batch recognizer, and the store that downloads
// a family's models into the model cache, loads them and reads the vocabulary.
//
// Every model goes through the shared model loader; a failed loader call is
// retried once after the family's repository cache folder has been deleted.
// The store keeps nothing in memory between calls. Loads and downloads of one
// repository in this process run one after the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/AsrModelVersion.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// Token id to token piece.
using AsrVocabulary = std::unordered_map<std::int64_t, std::string>;

struct AsrModels {
  std::shared_ptr<mlrt::Model> encoder;  // null for the fused front end
  std::shared_ptr<mlrt::Model> preprocessor;
  std::shared_ptr<mlrt::Model> decoder;  // the prediction network
  std::shared_ptr<mlrt::Model> joint;
  std::shared_ptr<mlrt::Model> ctcHead;  // optional, only for tdtCtc110m
  mlrt::ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // --- the store -------------------------------------------------------------

  // A compiled bundle's name and the compute units it is loaded with.
  struct ModelSpec {
    std::string fileName;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    bool operator==(const ModelSpec&) const = default;
  };
  using DownloadSpec = ModelSpec;

  using ProgressHandler = DownloadUtils::ProgressHandler;

  // "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc".
  static const std::vector<std::string>& requiredModelNames();
  // Category "AsrModels".
  static const AppLogger& logger();

  // Makes sure every file of the version is in the folder (default: the
  // version's cache folder), fetching what is missing, and returns the folder.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                        const ProgressHandler& progressHandler = nullptr);
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3,
                        const ProgressHandler& progressHandler = nullptr);
  static AsrModels performLoad(const std::filesystem::path& directory,
                               const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                               AsrModelVersion version = AsrModelVersion::v3,
                               const ProgressHandler& progressHandler = nullptr);
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const ProgressHandler& progressHandler = nullptr);
  static AsrModels loadFromCache(const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3,
                                 const ProgressHandler& progressHandler = nullptr);
  static AsrModels loadV3(const std::optional<std::filesystem::path>& directory = std::nullopt,
                          const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                          const ProgressHandler& progressHandler = nullptr);

  // Whether every required bundle and the vocabulary file of the version are
  // in the family folder (the folder's parent joined with the version's folder name).
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
  // The version is inferred from the folder's path (v3 when it names none).
  static bool modelsExist(const std::filesystem::path& directory);
  // Whether the version's default folder is complete and every model in it
  // loads on the CPU. Never throws.
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);

  // cpuOnly when the environment holds "CI" (any value), else cpuAndNeuralEngine.
  static mlrt::ModelConfiguration defaultConfiguration(bool allowLowPrecision = true);
  // cpuAndNeuralEngine with low-precision accumulation: what a load without a
  // configuration uses.
  static mlrt::ModelConfiguration optimizedConfiguration();
  static mlrt::PredictionOptions optimizedPredictionOptions();

  // The bundles a download fetches, in order.
  static std::vector<DownloadSpec> downloadSpecs(AsrModelVersion version);
  // The front-end bundles a load takes first.
  static std::vector<ModelSpec> modelSpecs(const mlrt::ModelConfiguration& configuration, AsrModelVersion version);
  // Reads the family folder's vocabulary file: an array of pieces, or an
  // object of decimal ids to pieces. Its errors name the file and what is
  // wrong with it.
  static AsrVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);
};

}  // namespace vocalith
