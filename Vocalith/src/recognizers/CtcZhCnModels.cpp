/*
 * Finds, downloads and loads the Mandarin CTC model set, whose encoder comes in an int8 and an
 * fp32 variant. A flag picks the variant, and encoderBundle turns that flag into the bundle name
 * that download and load both use. The common steps live in the recognizers helpers, which get the
 * repository, bundle names and log texts from here. The same flag should go to download and load,
 * so that the bundle fetched is the bundle loaded.
 */
#include "vocalith/recognizers/CtcZhCnModels.hpp"

#include <string>
#include <vector>

#include "recognizers/ModelStoreSteps.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

const std::string kPreprocessor = "Preprocessor.mlmodelc";
const std::string kEncoderInt8 = "Encoder-v2-int8.mlmodelc";
const std::string kEncoderFp32 = "Encoder-v1-fp32.mlmodelc";
const std::string kDecoder = "Decoder.mlmodelc";

// Texts that end in a space are prefixes for a path or a count; the download text is logged as it
// stands.
constexpr recognizers::StoreTexts kTexts = {
    "Preparing CTC zh-CN models at: ",
    "CTC zh-CN models already present at: ",
    "Successfully downloaded CTC zh-CN models",
    "Loading CTC zh-CN models from: ",
    "Successfully loaded CTC zh-CN models with ",
    "Loaded CTC zh-CN vocabulary with ",
};

}  // namespace

const AppLogger& CtcZhCnModels::logger() {
  static const AppLogger instance("CtcZhCnModels");
  return instance;
}

// The pointer refers to a constant with static storage, so the caller must not free it and may
// keep it while the program runs.
const char* CtcZhCnModels::encoderBundle(bool useInt8Encoder) {
  return useInt8Encoder ? kEncoderInt8.c_str() : kEncoderFp32.c_str();
}

fs::path CtcZhCnModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtcZhCn);
}

// The preprocessor, the decoder and the vocabulary must all be present, while either encoder is
// enough. Only presence is tested, and filesystem errors do not throw.
bool CtcZhCnModels::modelsExist(const fs::path& directory) {
  std::error_code ec;
  for (const std::string& name : {kPreprocessor, kDecoder, std::string("vocab.json")}) {
    if (!fs::exists(directory / name, ec)) return false;
  }
  return fs::exists(directory / kEncoderInt8, ec) || fs::exists(directory / kEncoderFp32, ec);
}

fs::path CtcZhCnModels::download(const std::optional<fs::path>& directory, bool useInt8Encoder,
                                 bool downloadBothEncoders, bool force, const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory();
  std::vector<std::string> bundles = {kPreprocessor, encoderBundle(useInt8Encoder), kDecoder};
  // The negated flag names the other variant: with useInt8Encoder true the list holds the int8
  // encoder and gains the fp32 one, four bundles in all.
  if (downloadBothEncoders) bundles.emplace_back(encoderBundle(!useInt8Encoder));
  return recognizers::downloadSteps(logger(), kTexts, Repo::parakeetCtcZhCn, target, force, &CtcZhCnModels::modelsExist,
                                    bundles, progressHandler);
}

CtcZhCnModels CtcZhCnModels::load(const fs::path& directory, bool useInt8Encoder,
                                  const std::optional<mlrt::ModelConfiguration>& configuration,
                                  const ProgressHandler& progressHandler) {
  CtcZhCnModels record;
  record.configuration = configuration ? *configuration : recognizers::defaultStoreConfiguration();
  // This one string is both the bundle asked for and the key used to take the encoder from the
  // map, so the two cannot differ.
  const std::string encoder = encoderBundle(useInt8Encoder);
  const auto models =
      recognizers::loadSteps(logger(), kTexts, Repo::parakeetCtcZhCn, directory, {kPreprocessor, encoder, kDecoder},
                             record.configuration.computeUnits, progressHandler);
  record.preprocessor = recognizers::take(models, kPreprocessor);
  record.encoder = recognizers::take(models, encoder);
  record.decoder = recognizers::take(models, kDecoder);
  // take returns null for a bundle that is not in the map; failing here keeps a half-filled record
  // from reaching a recognizer.
  if (!record.preprocessor || !record.encoder || !record.decoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC zh-CN models (preprocessor, encoder, or decoder missing)");
  }
  logger().info(std::string("Loaded preprocessor, encoder (") + (useInt8Encoder ? "int8" : "fp32") + "), and decoder");
  // The vocabulary is read only once all three models are there, so a model failure is reported
  // first.
  record.vocabulary = loadVocabulary(directory);
  logger().info(std::string(kTexts.loaded) + std::to_string(record.vocabulary.size()) + " tokens");
  record.blankId = kBlankId;
  return record;
}

CtcZhCnModels CtcZhCnModels::downloadAndLoad(const std::optional<fs::path>& directory, bool useInt8Encoder,
                                             const std::optional<mlrt::ModelConfiguration>& configuration,
                                             const ProgressHandler& progressHandler) {
  // The two false values stand for downloadBothEncoders and force: only the chosen encoder is
  // asked for, and files already present are kept.
  const fs::path folder = download(directory, useInt8Encoder, false, false, progressHandler);
  return load(folder, useInt8Encoder, configuration, progressHandler);
}

AsrVocabulary CtcZhCnModels::loadVocabulary(const fs::path& directory) {
  return recognizers::vocabularySteps(logger(), kTexts, directory);
}

}  // namespace vocalith
