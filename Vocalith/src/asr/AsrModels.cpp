/*
 * Fetches a family's speech models, loads them on chosen compute units and assembles them with the
 * vocabulary into one set. The public loading calls differ in how they choose the folder and
 * whether they download first; they all end in `performLoad`. Callers pass the family's folder,
 * but the loader works from its parent, so paths are rebuilt from that parent and the version's
 * folder name. The preprocessor, decoder, joint network and vocabulary are required, as is the
 * encoder in a split family, and a missing one throws; the CTC head is optional and its failures
 * are just logged.
 */
#include "vocalith/asr/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/JsonCoding.hpp"
#include "foundation/ModelLoading.hpp"
#include "foundation/RepositoryLock.hpp"
#include "mlrt/Model.hpp"
#include "support/whole_file.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelFileError.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/SystemInfo.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Units = mlrt::ComputeUnits;

// A vocabulary of 8,192 pieces takes about 150 KB.
constexpr std::uint64_t kMaxVocabularyBytes = 16u << 20;

// The bundle and vocabulary names of a family.
struct FamilyFiles {
  std::string preprocessor;
  std::string encoder;
  std::string decoder;
  std::string joint;
  std::string vocabulary;
};

// Both sets of names are built once, on first use, and live until the program ends, so callers may
// keep the returned reference. Each version but tdtJa shares the first set, ctcJa included.
const FamilyFiles& familyFiles(AsrModelVersion version) {
  using ASR = ModelNames::ASR;
  using JA = ModelNames::TDTJa;
  static const FamilyFiles parakeet{std::string(ASR::preprocessorFile), std::string(ASR::encoderFile),
                                    std::string(ASR::decoderFile), std::string(ASR::jointFile),
                                    std::string(ASR::vocabularyFile)};
  // The Japanese family's repository names its decoder and joint differently.
  static const FamilyFiles japanese{std::string(JA::preprocessorFile), std::string(JA::encoderFile),
                                    std::string(JA::decoderFile), std::string(JA::jointFile),
                                    std::string(JA::vocabularyFile)};
  return version == AsrModelVersion::tdtJa ? japanese : parakeet;
}

std::vector<std::string> requiredBundles(AsrModelVersion version) {
  const FamilyFiles& f = familyFiles(version);
  // The fused preprocessor contains the encoder, so asking for an encoder bundle here would make a
  // complete folder look incomplete.
  if (version.hasFusedEncoder()) return {f.preprocessor, f.decoder, f.joint};
  return {f.preprocessor, f.encoder, f.decoder, f.joint};
}

std::string unitsName(Units units) {
  switch (units) {
    case Units::cpuOnly: return "cpuOnly";
    case Units::cpuAndGPU: return "cpuAndGPU";
    case Units::all: return "all";
    case Units::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // A value that matches no case still gives a readable log entry with its number.
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  // With the error code passed in, a lookup that fails, for instance for lack of permission,
  // counts as "not there" instead of throwing.
  return fs::exists(path, ec);
}

// The models folder: the loader works below it, in the repository's folder.
fs::path modelsFolder(const fs::path& familyFolder) { return familyFolder.parent_path(); }

// One loader call, and after a failure in the model cache one more after the
// repository's cache folder has been deleted. The second failure, and any
// failure in a folder outside the cache, passes through unchanged.
DownloadUtils::ModelMap loadWithRetry(Repo repo, const std::vector<std::string>& names, const fs::path& models,
                                      Units units, const AsrModels::ProgressHandler& progressHandler) {
  SystemInfoReporter::shared().logOnce(DownloadUtils::logger());
  // The folder named here is the one that may be deleted between the two tries, so it must be the
  // repository's own and not the shared models folder. The lambda can run twice and therefore must
  // not use up anything it captures.
  return detail::loadWithOneRefetch(AsrModels::logger(), models / std::string(repo.folderName()), [&] {
    return detail::loadModelsOnce(repo, names, models, units, std::nullopt, progressHandler);
  });
}

// The optional CTC head of the fused family, from its own repository: the
// bundle already cached there, or that one bundle fetched; nothing else of the
// repository is downloaded or deleted. A bundle in the model cache that does
// not load (a download cut short) is deleted and fetched once more. A models
// folder outside the cache is the person's: a head there is used as it is,
// and none is fetched into it.
std::shared_ptr<mlrt::Model> fetchCtcHead(const fs::path& models, Units units) {
  const Repo repo = Repo::parakeetCtc110m;
  const fs::path repoFolder = models / std::string(repo.folderName());
  const std::string file(ModelNames::ASR::ctcHeadFile);
  const fs::path bundle = repoFolder / file;
  // Taken before the first look at the bundle and held until the function returns, so that
  // checking, deleting and fetching form one step for everyone who takes this repository's lock.
  const auto lock = detail::lockRepository(repoFolder);
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = units;
  const bool cached = detail::isInsideModelCache(repoFolder);
  if (pathExists(bundle)) {
    try {
      return loadMLModel(bundle, configuration);
    } catch (...) {
      // Outside the cache the original error goes straight to the caller, before the deletion
      // below can touch the person's files.
      if (!cached) throw;
      AsrModels::logger().warning("Cached CTC head failed to load, fetching it again: " +
                                  errorDescription(std::current_exception()));
    }
    std::error_code ignored;
    // A failed deletion is ignored here; the fetch is tried anyway and reports its own error.
    fs::remove_all(bundle, ignored);
  }
  // Reached with no bundle on disk: either none was found, or the cached one was just deleted.
  if (!cached) {
    throw ModelFileError(ModelFileError::Kind::fileNoSuchFile, bundle, "Model file not found: " + file);
  }
  try {
    DownloadUtils::downloadSubdirectory(repo, file, repoFolder);
    return loadMLModel(bundle, configuration);
  } catch (...) {
    // A bundle this call brought but cannot load is not kept, so the next load fetches it afresh.
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    // Passes on the error of the download or the load, since a failed deletion is not reported.
    throw;
  }
}

// A decimal token id: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseTokenId(const std::string& key) {
  // Gives 12 for "12" and "+12", and -3 for "-3". An empty key, a lone sign, "12a" and a number
  // too large for 64 bits give nothing.
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The digits are tested after one sign has been removed. Without this test "+-5" would lose its
  // plus and then be read as -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but no plus, so the text is put together again with the minus
  // alone.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a fit: a value past the 64-bit range comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<std::string>& AsrModels::requiredModelNames() {
  // The names are those of v3, whatever version the caller works with: preprocessor, encoder,
  // decoder and joint.
  static const std::vector<std::string> names = requiredBundles(AsrModelVersion::v3);
  return names;
}

const AppLogger& AsrModels::logger() {
  static const AppLogger instance(LogCategory::asrModels);
  return instance;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  // The version's folder name is the last part of the path, so `modelsFolder` gets the shared
  // models directory back from it.
  return MLModelConfigurationUtils::defaultModelsDirectory() / std::string(version.localFolderName());
}

mlrt::ModelConfiguration AsrModels::defaultConfiguration(bool allowLowPrecision) {
  mlrt::ModelConfiguration configuration;
  // It is enough that the variable exists: any value, even "false" or an empty one, selects the
  // CPU.
  configuration.computeUnits = std::getenv("CI") ? Units::cpuOnly : Units::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
  return configuration;
}

// Used by `performLoad` when the caller gives no configuration. Unlike `defaultConfiguration` it
// does not look at the CI variable.
mlrt::ModelConfiguration AsrModels::optimizedConfiguration() {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = Units::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

mlrt::PredictionOptions AsrModels::optimizedPredictionOptions() { return mlrt::PredictionOptions{}; }

// The units are those for the single load that follows each download, independent of the
// configuration that a later `performLoad` uses.
std::vector<AsrModels::DownloadSpec> AsrModels::downloadSpecs(AsrModelVersion version) {
  const FamilyFiles& f = familyFiles(version);
  // The fused preprocessor carries the encoder's work, so it goes to the Neural Engine, whereas
  // the split one stays on the CPU.
  if (version.hasFusedEncoder()) {
    return {{f.preprocessor, Units::cpuAndNeuralEngine},
            {f.decoder, Units::cpuAndNeuralEngine},
            {f.joint, Units::cpuAndNeuralEngine}};
  }
  return {{f.preprocessor, Units::cpuOnly},
          {f.encoder, Units::cpuAndNeuralEngine},
          {f.decoder, Units::cpuAndNeuralEngine},
          {f.joint, Units::cpuAndNeuralEngine}};
}

// Covers the front end only. `performLoad` loads the decoder and the joint network in a call of
// its own.
std::vector<AsrModels::ModelSpec> AsrModels::modelSpecs(const mlrt::ModelConfiguration& configuration,
                                                        AsrModelVersion version) {
  const FamilyFiles& f = familyFiles(version);
  // The configured units apply to the preprocessor here because it includes the encoder.
  if (version.hasFusedEncoder()) return {{f.preprocessor, configuration.computeUnits}};
  // The split front end's preprocessor always runs on the CPU.
  return {{f.preprocessor, Units::cpuOnly}, {f.encoder, configuration.computeUnits}};
}

// Gives back the family's folder, ready to be passed to `performLoad`, whether or not anything had
// to be fetched.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(version);
  logger().info("Downloading ASR models to: " + target.string());
  const fs::path models = modelsFolder(target);
  if (force) {
    // This deletion throws when it fails, so a forced download does not go on over half-removed
    // files.
    if (pathExists(target)) fs::remove_all(target);
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  // One bundle per call, because each has its own compute units.
  for (const DownloadSpec& model : downloadSpecs(version)) {
    // Each model is loaded once by the loader and released at once.
    loadWithRetry(version.repo(), {model.fileName}, models, model.computeUnits, progressHandler);
  }
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<mlrt::ModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progressHandler) {
  return performLoad(directory, configuration, version, progressHandler);
}

AsrModels AsrModels::performLoad(const fs::path& directory,
                                 const std::optional<mlrt::ModelConfiguration>& configuration, AsrModelVersion version,
                                 const ProgressHandler& progressHandler) {
  logger().info("Loading ASR models from: " + directory.string());
  // A configuration from the caller replaces the optimized one as a whole; the two are not
  // blended.
  const mlrt::ModelConfiguration config = configuration ? *configuration : optimizedConfiguration();
  const fs::path models = modelsFolder(directory);
  const FamilyFiles& f = familyFiles(version);
  const Repo repo = version.repo();

  // Holds the front end's models by file name until they are put into the set below.
  std::map<std::string, std::shared_ptr<mlrt::Model>> loaded;
  for (const ModelSpec& model : modelSpecs(config, version)) {
    DownloadUtils::ModelMap map = loadWithRetry(repo, {model.fileName}, models, model.computeUnits, progressHandler);
    // A bundle the loader did not return is not an error yet; the checks on the finished set
    // report it.
    if (auto it = map.find(model.fileName); it != map.end()) {
      loaded[model.fileName] = it->second;
      logger().info("Loaded " + model.fileName + " with compute units: " + unitsName(model.computeUnits));
    }
  }
  AsrModels set;
  // Looking up a name that is not in the map gives a null pointer, which the next line turns into
  // an error. The same holds for the encoder, decoder and joint network below.
  set.preprocessor = loaded[f.preprocessor];
  if (!set.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!version.hasFusedEncoder()) {
    set.encoder = loaded[f.encoder];
    if (!set.encoder) throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
  }

  // The decoder and the joint network share their compute units, so one loader call brings both.
  DownloadUtils::ModelMap networks =
      loadWithRetry(repo, {f.decoder, f.joint}, models, config.computeUnits, progressHandler);
  set.decoder = networks[f.decoder];
  set.joint = networks[f.joint];
  if (!set.decoder || !set.joint) throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");

  // The head is tried in two places: first the family's own folder, then the head's separate
  // repository. If both fail, ctcHead stays null and the load still succeeds, so users of the set
  // must test the pointer.
  if (version == AsrModelVersion::tdtCtc110m) {
    const fs::path local = models / std::string(version.localFolderName()) / std::string(ModelNames::ASR::ctcHeadFile);
    if (pathExists(local)) {
      try {
        mlrt::ModelConfiguration headConfiguration;
        // Just the compute units are carried over; the head keeps the defaults for the other
        // settings.
        headConfiguration.computeUnits = config.computeUnits;
        set.ctcHead = loadMLModel(local, headConfiguration);
        logger().info("[Beta] Loaded CTC head model from local directory");
      } catch (...) {
        logger().warning("CTC head model found but failed to load: " + local.string());
      }
    }
    // Also reached when a local head exists but did not load; that local bundle is left in place.
    if (!set.ctcHead) {
      try {
        set.ctcHead = fetchCtcHead(models, config.computeUnits);
        logger().info("[Beta] Loaded CTC head model from HF repo");
      } catch (...) {
        logger().warning("CTC head model not available: " + errorDescription(std::current_exception()));
      }
    }
  }

  // A missing or malformed vocabulary throws and ends the whole load, even though the networks are
  // already in memory.
  set.vocabulary = loadVocabulary(directory, version);
  set.configuration = config;
  set.version = version;
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return set;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<mlrt::ModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progressHandler) {
  // Not forced, so files already present are kept and only an incomplete folder leads to the
  // loader.
  const fs::path folder = download(directory, false, version, progressHandler);
  return performLoad(folder, configuration, version, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<mlrt::ModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progressHandler) {
  // Goes through the same loader as `download`, so it is not limited to reading: after a failed
  // load the repository's cache folder may be deleted and the load tried once more.
  return performLoad(defaultCacheDirectory(version), configuration, version, progressHandler);
}

AsrModels AsrModels::loadV3(const std::optional<fs::path>& directory,
                            const std::optional<mlrt::ModelConfiguration>& configuration,
                            const ProgressHandler& progressHandler) {
  // The version is fixed, so a folder given here is read with the v3 file names.
  return performLoad(directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3), configuration,
                     AsrModelVersion::v3, progressHandler);
}

AsrVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const std::string& fileName = familyFiles(version).vocabulary;
  // Only the parent of the given folder counts: its last part is replaced by the version's folder
  // name.
  const fs::path file = modelsFolder(directory) / std::string(version.localFolderName()) / fileName;
  if (!pathExists(file)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(fileName, file);
  }
  // The size limit of 16 MiB keeps a wrong or damaged file from being read into memory without
  // bound.
  const support::whole_file text = support::read_whole_file(file, kMaxVocabularyBytes);
  if (!text) {
    logger().error("Failed to read vocabulary file at " + file.string() + ": " + text.reason());
    throw AsrModelsError::loadingFailed("Vocabulary file " + file.string() + " cannot be read: " + text.reason());
  }
  // Each failure names the file and what is wrong with it.
  const auto unparsable = [&](const std::string& logged, const std::string& reason) {
    // Logs and then returns the error instead of throwing it, so that the throw stays visible at
    // each place of use.
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + logged);
    return AsrModelsError::loadingFailed("Vocabulary parsing failed: " + file.string() + ": " + reason);
  };
  // Builds the error for JSON that is well formed but holds the wrong kind of value. Unlike the
  // helper above, it writes no log entry.
  const auto unexpected = [&](const std::string& reason) {
    return AsrModelsError::loadingFailed("Vocabulary file has unexpected format: " + file.string() + ": " + reason);
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.bytes);
  } catch (const nlohmann::json::exception& e) {
    throw unparsable(e.what(), "it is not JSON: " + json_coding::parseFailure(e));
  }
  // A bare string, number or null is valid JSON too, so the kind of document has to be tested
  // separately.
  if (!document.is_array() && !document.is_object()) {
    throw unparsable("The data isn't in the correct format: neither an array nor an object.",
                     "the document is neither an array nor an object");
  }
  AsrVocabulary vocabulary;
  if (document.is_array()) {
    // In the array form the position is the token id: ["a", "b"] gives 0 for "a" and 1 for "b".
    // One element that is not a string rejects the whole file, since skipping it would leave a gap
    // in the ids.
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (!document[i].is_string()) {
        throw unexpected("element " + std::to_string(i) + " is " + json_coding::excerpt(document[i]) +
                         ", not a string");
      }
      vocabulary[static_cast<std::int64_t>(i)] = document[i].get<std::string>();
    }
  } else {
    for (const auto& [key, value] : document.items()) {
      // The value is tested before the key, so a value that is not a string rejects the file even
      // under a key that is no token id.
      if (!value.is_string()) {
        throw unexpected("the value of " + json_coding::excerpt(nlohmann::json(key)) + " is " +
                         json_coding::excerpt(value) + ", not a string");
      }
      // A key that is not a decimal id is skipped. Keys such as "7" and "+7" mean the same id, and
      // the one visited last stays.
      if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
  // As in `loadVocabulary`, the last part of the given folder is replaced by the version's folder
  // name.
  const fs::path family = modelsFolder(directory) / std::string(version.localFolderName());
  for (const std::string& name : requiredBundles(version)) {
    // Tests presence alone; whether a bundle can be loaded is what `isModelValid` finds out.
    if (!pathExists(family / name)) return false;
  }
  return pathExists(family / familyFiles(version).vocabulary);
}

bool AsrModels::modelsExist(const fs::path& directory) {
  std::string path = directory.string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can give for bytes outside ASCII.
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  AsrModelVersion version = AsrModelVersion::v3;
  // The first folder name found anywhere in the path wins, parent folders included, so this order
  // decides when a path contains several. Without a match the version stays v3.
  for (const AsrModelVersion candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3}) {
    std::string folder(candidate.localFolderName());
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::tolower(c); });
    if (path.find(folder) != std::string::npos) {
      version = candidate;
      break;
    }
  }
  return modelsExist(directory, version);
}

bool AsrModels::isModelValid(AsrModelVersion version) {
  // The outer handler turns failures outside the single loads into false as well, for instance
  // while the cache folder is being worked out.
  try {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version)) {
      logger().info("Model validation failed: model files not found");
      return false;
    }
    const FamilyFiles& f = familyFiles(version);
    // Each pair holds the name used in the log and the bundle's file name.
    std::vector<std::pair<std::string, std::string>> checks = {{"Preprocessor", f.preprocessor}};
    if (!version.hasFusedEncoder()) checks.emplace_back("Encoder", f.encoder);
    checks.emplace_back("Decoder", f.decoder);
    checks.emplace_back("Joint", f.joint);
    const fs::path family = modelsFolder(directory) / std::string(version.localFolderName());
    mlrt::ModelConfiguration configuration;
    // Loading on the CPU is enough to learn whether a bundle opens, and it needs no accelerator.
    configuration.computeUnits = Units::cpuOnly;
    for (const auto& [shortName, file] : checks) {
      try {
        // The loaded model is dropped at once. The inner handler exists so that the log can say
        // which network failed, and the first failure ends the check.
        loadMLModel(family / file, configuration);
      } catch (...) {
        logger().error("Model validation failed: " + shortName + " - " + errorDescription(std::current_exception()));
        return false;
      }
    }
    return true;
  } catch (...) {
    logger().error("Model validation failed: " + errorDescription(std::current_exception()));
    return false;
  }
}

}  // namespace vocalith
