/*
 * Carries the steps that the model stores have in common: checking for a model folder, fetching
 * it, loading its bundles and reading its vocabulary. A store passes in its own logger, texts,
 * repository and bundle names, and downloadSteps also takes the store's test for a complete
 * folder. Both downloading and loading end in loadWithOneRetry, while the vocabulary is read
 * separately from the same folder. Failures are reported by exceptions, except that take returns
 * null for a bundle it does not find.
 */
#include "recognizers/ModelStoreSteps.hpp"

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "vocalith/asr/AsrModelsError.hpp"

namespace fs = std::filesystem;

namespace vocalith::recognizers {
namespace {

constexpr const char* kVocabularyFile = "vocab.json";
constexpr const char* kParseFailure = "Failed to parse vocab.json - expected array or dictionary format";

// A member name that reads as a decimal integer: an optional sign and digits.
std::optional<std::int64_t> decimalId(std::string_view name) {
  // from_chars accepts a minus sign but no plus, so a plus is removed by hand; "+-5" is then
  // refused, since it would otherwise read as -5.
  const bool plus = !name.empty() && name.front() == '+';
  if (plus) name.remove_prefix(1);
  if (name.empty() || (plus && name.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The whole name must be used up: "12" gives 12, while "12a" and numbers too large for 64 bits
  // give nothing.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The recognizers' piece tables hold a few thousand pieces (under 1 MB).
constexpr std::uint64_t kMaxVocabularyBytes = 16u << 20;

}  // namespace

// A path with a trailing slash has an empty file name, and its parent is the same folder without
// the slash: "models/ja/" becomes "models/ja". Otherwise parent_path() in loadWithOneRetry would
// give "models/ja" again and not "models".
fs::path repositoryFolder(const fs::path& folder) { return folder.has_filename() ? folder : folder.parent_path(); }

DownloadUtils::ModelMap loadWithOneRetry(Repo repo, const std::vector<std::string>& bundles,
                                         const fs::path& repositoryFolder, mlrt::ComputeUnits computeUnits,
                                         const DownloadUtils::ProgressHandler& progressHandler) {
  // The loader is given the folder that contains the repository folder. The qualified name is
  // needed because the parameter hides the function of the same name.
  return DownloadUtils::loadModelsWithRetry(repo, bundles,
                                            recognizers::repositoryFolder(repositoryFolder).parent_path(), computeUnits,
                                            std::nullopt, progressHandler);
}

void removeForRefetch(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link also counts as present and gets
  // removed. remove_all deletes a link and not what it points to, and it throws if it fails.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove_all(path);
}

mlrt::ModelConfiguration defaultStoreConfiguration() {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

AsrVocabulary readPieceVocabulary(const fs::path& folder) {
  const fs::path file = folder / kVocabularyFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) throw AsrModelsError::modelNotFound(kVocabularyFile, file);
  const std::string text = fileops::readFileBytes(file, kMaxVocabularyBytes);
  // With exceptions off, bad JSON yields a discarded value that is neither array nor object, so it
  // ends at the same parse failure as a wrong layout.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  AsrVocabulary vocabulary;
  if (json.is_array()) {
    bool allText = true;
    // One element that is not a string rejects the whole file, since skipping it would leave a
    // hole in the ids. An empty array passes and gives an empty vocabulary.
    for (const auto& element : json) allText = allText && element.is_string();
    if (allText) {
      // In an array the position is the id: ["a", "b"] gives 0 for "a" and 1 for "b".
      std::int64_t id = 0;
      for (const auto& element : json) vocabulary.emplace(id++, element.get<std::string>());
      return vocabulary;
    }
  } else if (json.is_object()) {
    bool allText = true;
    for (const auto& [name, value] : json.items()) allText = allText && value.is_string();
    if (allText) {
      for (const auto& [name, value] : json.items()) {
        // In an object the member name is the id, so {"7": "a"} gives 7 for "a". Names that are
        // not integers are skipped, and if two names read as the same number, the later one
        // visited stays.
        if (const auto id = decimalId(name)) vocabulary[*id] = value.get<std::string>();
      }
      return vocabulary;
    }
  }
  throw AsrModelsError::loadingFailed(kParseFailure);
}

fs::path downloadSteps(const AppLogger& logger, const StoreTexts& texts, Repo repo, const fs::path& target, bool force,
                       const std::function<bool(const fs::path&)>& modelsExist, const std::vector<std::string>& bundles,
                       const DownloadUtils::ProgressHandler& progressHandler) {
  logger.info(std::string(texts.preparing) + target.string());
  // force skips the presence check and deletes the folder first, so old files cannot be taken for
  // the new download. If the download then fails, the former copy is gone as well.
  if (force) {
    removeForRefetch(target);
  } else if (modelsExist(target)) {
    logger.info(std::string(texts.present) + target.string());
    return target;
  }
  // Loading every bundle once proves that the download is usable; the models are dropped.
  loadWithOneRetry(repo, bundles, target, mlrt::ComputeUnits::cpuAndNeuralEngine, progressHandler);
  logger.info(std::string(texts.downloaded));
  return target;
}

DownloadUtils::ModelMap loadSteps(const AppLogger& logger, const StoreTexts& texts, Repo repo, const fs::path& folder,
                                  const std::vector<std::string>& bundles, mlrt::ComputeUnits computeUnits,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  // Unlike downloadSteps, this uses the caller's compute units and returns the loaded models.
  logger.info(std::string(texts.loading) + folder.string());
  return loadWithOneRetry(repo, bundles, folder, computeUnits, progressHandler);
}

AsrVocabulary vocabularySteps(const AppLogger& logger, const StoreTexts& texts, const fs::path& folder) {
  AsrVocabulary vocabulary = readPieceVocabulary(folder);
  logger.info(std::string(texts.vocabulary) + std::to_string(vocabulary.size()) + " tokens from " +
              (folder / kVocabularyFile).string());
  return vocabulary;
}

// The returned pointer shares ownership with the map, so the model outlives it. Callers must test
// for null.
std::shared_ptr<mlrt::Model> take(const DownloadUtils::ModelMap& models, const std::string& bundle) {
  const auto found = models.find(bundle);
  return found == models.end() ? nullptr : found->second;
}

}  // namespace vocalith::recognizers
