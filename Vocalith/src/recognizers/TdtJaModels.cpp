/*
 * Finds, downloads and loads the four models and the vocabulary of the Japanese recognizer. The
 * shared store steps do the work; this code supplies the file names, log texts and repository, and
 * checks that the loaded set is complete. Downloading yields the folder that loading then reads,
 * and the combined call runs both in that order.
 */
#include "vocalith/recognizers/TdtJaModels.hpp"

#include <string>
#include <vector>

#include "recognizers/ModelStoreSteps.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// These names serve the presence check, the download and load steps and the lookup of loaded
// models, so a renamed bundle is changed here alone.
const std::string kPreprocessor = "Preprocessor.mlmodelc";
const std::string kEncoder = "Encoder.mlmodelc";
const std::string kDecoder = "Decoderv2.mlmodelc";
const std::string kJoint = "Jointerv2.mlmodelc";

// The texts are matched to the fields of StoreTexts by position, so their order matters.
constexpr recognizers::StoreTexts kTexts = {
    "Preparing TDT ja (Japanese) models at: ", "TDT ja models already present at: ",
    "Successfully downloaded TDT ja models",   "Loading TDT ja (Japanese) models from: ",
    "Successfully loaded TDT ja models with ", "Loaded TDT ja vocabulary with ",
};

std::vector<std::string> bundles() { return {kPreprocessor, kEncoder, kDecoder, kJoint}; }

}  // namespace

const AppLogger& TdtJaModels::logger() {
  static const AppLogger instance("TdtJaModels");
  return instance;
}

fs::path TdtJaModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetTdtJa);
}

bool TdtJaModels::modelsExist(const fs::path& directory) {
  std::error_code ec;
  // The vocabulary file must be present too, although bundles() does not list it. With the error
  // code, a path that cannot be examined counts as missing instead of throwing.
  for (const std::string& name : {kPreprocessor, kEncoder, kDecoder, kJoint, std::string("vocab.json")}) {
    if (!fs::exists(directory / name, ec)) return false;
  }
  return true;
}

fs::path TdtJaModels::download(const std::optional<fs::path>& directory, bool force,
                               const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory();
  return recognizers::downloadSteps(logger(), kTexts, Repo::parakeetTdtJa, target, force, &TdtJaModels::modelsExist,
                                    bundles(), progressHandler);
}

TdtJaModels TdtJaModels::load(const fs::path& directory, const std::optional<mlrt::ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler) {
  TdtJaModels record;
  record.configuration = configuration ? *configuration : recognizers::defaultStoreConfiguration();
  // Only the compute units of the configuration are passed to the loading steps; the whole of it
  // stays in the record.
  const auto models = recognizers::loadSteps(logger(), kTexts, Repo::parakeetTdtJa, directory, bundles(),
                                             record.configuration.computeUnits, progressHandler);
  record.preprocessor = recognizers::take(models, kPreprocessor);
  record.encoder = recognizers::take(models, kEncoder);
  record.decoder = recognizers::take(models, kDecoder);
  record.joint = recognizers::take(models, kJoint);
  // One missing model fails the whole load before the vocabulary is read, so no caller receives a
  // partial record.
  if (!record.preprocessor || !record.encoder || !record.decoder || !record.joint) {
    throw AsrModelsError::loadingFailed(
        "Failed to load TDT ja models (preprocessor, encoder, decoder, or joint missing)");
  }
  logger().info("Loaded preprocessor, encoder, decoder, and joint for Japanese TDT");
  record.vocabulary = loadVocabulary(directory);
  logger().info(std::string(kTexts.loaded) + std::to_string(record.vocabulary.size()) + " tokens");
  record.blankId = kBlankId;
  return record;
}

TdtJaModels TdtJaModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                         const std::optional<mlrt::ModelConfiguration>& configuration,
                                         const ProgressHandler& progressHandler) {
  // Without force, and with the folder returned by the download handed on, so both steps use the
  // same place.
  const fs::path folder = download(directory, false, progressHandler);
  return load(folder, configuration, progressHandler);
}

AsrVocabulary TdtJaModels::loadVocabulary(const fs::path& directory) {
  return recognizers::vocabularySteps(logger(), kTexts, directory);
}

}  // namespace vocalith
