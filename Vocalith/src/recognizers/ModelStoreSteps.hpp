// The steps the model stores of the CTC and Japanese TDT recognizers share:
// the first-failure load, the forced removal of a folder, the default
// configuration and the piece vocabulary file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/Repo.hpp"

namespace vocalith::recognizers {

// The repository folder as given, without a trailing separator, so that its
// parent is the models folder.
std::filesystem::path repositoryFolder(const std::filesystem::path& folder);

// Loads the bundles from the models folder above `repositoryFolder` (fetching
// the repository when a file is missing); after a first failure it logs
// "First load failed: …" and "Deleting cache and re-downloading…" through the
// downloader's logger, deletes the repository folder and tries once more. The
// host line is logged once per process before the first attempt.
DownloadUtils::ModelMap loadWithOneRetry(Repo repo, const std::vector<std::string>& bundles,
                                         const std::filesystem::path& repositoryFolder, mlrt::ComputeUnits computeUnits,
                                         const DownloadUtils::ProgressHandler& progressHandler);

// Removes whatever is at the path; a failure to remove is thrown.
void removeForRefetch(const std::filesystem::path& path);

// CPU and Neural Engine, low-precision accumulation allowed.
mlrt::ModelConfiguration defaultStoreConfiguration();

// Reads <folder>/vocab.json: an array of pieces (id = position) or an object
// whose decimal member names are ids (other members skipped). Throws
// AsrModelsError modelNotFound when the file is missing, loadingFailed when it
// has neither form, and the file system's error when it cannot be read.
AsrVocabulary readPieceVocabulary(const std::filesystem::path& folder);

// The texts one store logs (each followed by a path or a number).
struct StoreTexts {
  std::string_view preparing;   // "Preparing … models at: "
  std::string_view present;     // "… models already present at: "
  std::string_view downloaded;  // "Successfully downloaded … models"
  std::string_view loading;     // "Loading … models from: "
  std::string_view loaded;      // "Successfully loaded … models with "
  std::string_view vocabulary;  // "Loaded … vocabulary with "
};

// download(): the target (given or default), the forced refetch or the
// already-present answer, then one load of every bundle through the
// first-failure rule on CPU and Neural Engine.
std::filesystem::path downloadSteps(const AppLogger& logger, const StoreTexts& texts, Repo repo,
                                    const std::filesystem::path& target, bool force,
                                    const std::function<bool(const std::filesystem::path&)>& modelsExist,
                                    const std::vector<std::string>& bundles,
                                    const DownloadUtils::ProgressHandler& progressHandler);

// load() up to the models: the loading line, then the first-failure load.
DownloadUtils::ModelMap loadSteps(const AppLogger& logger, const StoreTexts& texts, Repo repo,
                                  const std::filesystem::path& folder, const std::vector<std::string>& bundles,
                                  mlrt::ComputeUnits computeUnits,
                                  const DownloadUtils::ProgressHandler& progressHandler);

// The vocabulary of the folder with its log line.
AsrVocabulary vocabularySteps(const AppLogger& logger, const StoreTexts& texts, const std::filesystem::path& folder);

// The loaded model of a bundle, or null.
std::shared_ptr<mlrt::Model> take(const DownloadUtils::ModelMap& models, const std::string& bundle);

}  // namespace vocalith::recognizers
