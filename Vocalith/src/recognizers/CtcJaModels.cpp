/*
 * Finds, downloads and loads the Japanese CTC model set: three model bundles and a vocabulary
 * file. The common steps live in the recognizers helpers; this code gives them the repository, the
 * bundle names and the log texts. A caller normally goes through download, which returns the
 * folder, and then load, which fills a record from that folder.
 */
#include "vocalith/recognizers/CtcJaModels.hpp"

#include <string>
#include <vector>

#include "recognizers/ModelStoreSteps.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Each name serves twice: as the entry looked for in the model folder and as the key under which
// the loaded model is found again.
const std::string kPreprocessor = "Preprocessor.mlmodelc";
const std::string kEncoder = "Encoder.mlmodelc";
const std::string kDecoder = "CtcDecoder.mlmodelc";

// Texts that end in a space get a path or a count appended when they are logged, so the trailing
// space has to stay.
constexpr recognizers::StoreTexts kTexts = {
    "Preparing CTC ja (Japanese) models at: ", "CTC ja models already present at: ",
    "Successfully downloaded CTC ja models",   "Loading CTC ja (Japanese) models from: ",
    "Successfully loaded CTC ja models with ", "Loaded CTC ja vocabulary with ",
};

std::vector<std::string> bundles() { return {kPreprocessor, kEncoder, kDecoder}; }

}  // namespace

const AppLogger& CtcJaModels::logger() {
  static const AppLogger instance("CtcJaModels");
  return instance;
}

fs::path CtcJaModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtcJa);
}

// Tests presence only, not content, and needs all four entries. The error_code overload keeps a
// filesystem error from throwing out of the check.
bool CtcJaModels::modelsExist(const fs::path& directory) {
  std::error_code ec;
  for (const std::string& name : {kPreprocessor, kEncoder, kDecoder, std::string("vocab.json")}) {
    if (!fs::exists(directory / name, ec)) return false;
  }
  return true;
}

fs::path CtcJaModels::download(const std::optional<fs::path>& directory, bool force,
                               const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory();
  // modelsExist is handed over as a function so that the shared steps can skip the download when
  // the folder is already filled; force bypasses that check.
  return recognizers::downloadSteps(logger(), kTexts, Repo::parakeetCtcJa, target, force, &CtcJaModels::modelsExist,
                                    bundles(), progressHandler);
}

CtcJaModels CtcJaModels::load(const fs::path& directory, const std::optional<mlrt::ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler) {
  CtcJaModels record;
  record.configuration = configuration ? *configuration : recognizers::defaultStoreConfiguration();
  // Only the compute units of the configuration reach the loader; the whole configuration is kept
  // in the record.
  const auto models = recognizers::loadSteps(logger(), kTexts, Repo::parakeetCtcJa, directory, bundles(),
                                             record.configuration.computeUnits, progressHandler);
  record.preprocessor = recognizers::take(models, kPreprocessor);
  record.encoder = recognizers::take(models, kEncoder);
  record.decoder = recognizers::take(models, kDecoder);
  // take gives null for a bundle that the loaded map lacks, so a gap shows up here and not at the
  // first prediction.
  if (!record.preprocessor || !record.encoder || !record.decoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC ja models (preprocessor, encoder, or decoder missing)");
  }
  logger().info("Loaded preprocessor, encoder, and decoder for Japanese");
  record.vocabulary = loadVocabulary(directory);
  logger().info(std::string(kTexts.loaded) + std::to_string(record.vocabulary.size()) + " tokens");
  record.blankId = kBlankId;
  return record;
}

CtcJaModels CtcJaModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                         const std::optional<mlrt::ModelConfiguration>& configuration,
                                         const ProgressHandler& progressHandler) {
  // The false leaves force off, so a folder that is already complete is reused. After a fresh
  // download the bundles are loaded twice: once there as a test, and once more by load.
  const fs::path folder = download(directory, false, progressHandler);
  return load(folder, configuration, progressHandler);
}

AsrVocabulary CtcJaModels::loadVocabulary(const fs::path& directory) {
  return recognizers::vocabularySteps(logger(), kTexts, directory);
}

}  // namespace vocalith
