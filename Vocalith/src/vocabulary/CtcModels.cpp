/*
 * Puts the two CTC bundles and their vocabulary on disk and into memory as one CtcModels set.
 * download makes a folder ready, and load then hands its parent to the shared loader, which
 * retries after a failure; loadDirect skips that loader and reads the given folder itself,
 * compiling a bundle that does not load as it is. Both load paths finish with loadVocabulary on
 * the same folder, so a set is returned only with two models and a non-empty table. Failures leave
 * as exceptions, and no half-filled set reaches the caller.
 */
#include "vocalith/vocabulary/CtcModels.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Names = ModelNames::CTC;

bool pathExists(const fs::path& path) {
  // The error_code form answers false when the path cannot be examined, so a lookup error counts
  // as absence instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The folder without its last component; a trailing separator does not count
// as a component.
fs::path parentFolder(const fs::path& folder) {
  // "/a/b/" has an empty file name, so its parent "/a/b" is taken first and the result is "/a",
  // the same as for "/a/b".
  const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
  return trimmed.parent_path();
}

// A decimal id: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseTokenId(std::string_view key) {
  std::string_view digits = key;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses an empty key and a lone sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a minus but not a plus, so only the minus is put back: "+7" is parsed as "7"
  // and "-7" as "-7".
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 64 bits end here with an out-of-range error, so "9223372036854775808" gives no
  // id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One bundle of the folder, loaded as it is or, when that fails, compiled by
// the runtime and loaded from the compiled copy.
std::shared_ptr<mlrt::Model> loadBundle(const fs::path& bundle, std::string_view name,
                                        const mlrt::ModelConfiguration& configuration) {
  // Checked before the try block, so a missing bundle is reported as not found and does not lead
  // to a compilation attempt.
  if (!pathExists(bundle)) throw AsrModelsError::modelNotFound(std::string(name), bundle);
  try {
    auto model = loadMLModel(bundle, configuration);
    CtcModels::logger().info("Loaded " + std::string(name) + " directly from: " + bundle.string());
    return model;
  } catch (...) {
    // The first error is dropped at this point; if compiling or the second load fails too, that
    // later error is the one the caller sees.
    CtcModels::logger().info("Direct load failed, attempting compilation...");
  }
  const fs::path compiled = mlrt::Model::compileModel(bundle);
  // The compiled copy lives in a temporary folder of its own; the loaded
  // model no longer needs it on disk.
  struct RemoveFolder {
    fs::path folder;
    ~RemoveFolder() {
      // The error_code form keeps the destructor from throwing, which would end the program if it
      // ran while a failed load was unwinding.
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{compiled.parent_path()};
  // The guard above is destroyed after this call has returned or thrown, so the compiled copy
  // stays on disk for the whole load.
  return loadMLModel(compiled, configuration);
}

DownloadUtils::ModelMap loadThroughLoader(CtcModelVariant variant, const std::vector<std::string>& names,
                                          const fs::path& models, mlrt::ComputeUnits units) {
  // The loader writes the host line, and after a failure "First load failed: "
  // and "Deleting cache and re-downloading…", deletes the variant's folder and
  // tries once more.
  return DownloadUtils::loadModelsWithRetry(variant.repo(), names, models, units);
}

}  // namespace

// --- the variant -------------------------------------------------------------

const std::array<CtcModelVariant, 2>& CtcModelVariant::allCases() {
  // Static storage keeps the returned reference valid after the call.
  static constexpr std::array<CtcModelVariant, 2> cases = {ctc110m, ctc06b};
  return cases;
}

// The inverse of rawValue. The comparison is exact, so "CTC06B" gives nothing.
std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
  for (CtcModelVariant variant : allCases()) {
    if (variant.rawValue() == rawValue) return variant;
  }
  return std::nullopt;
}

// Whatever is not ctc110m is answered as ctc06b, here and in displayName and repo, so a further
// case needs its own branch in all three as well as an entry in allCases.
std::string_view CtcModelVariant::rawValue() const { return value_ == Case::ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
  return value_ == Case::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == Case::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

// --- the model set -----------------------------------------------------------

const AppLogger& CtcModels::logger() {
  // Built on the first call and shared from then on, also by loadBundle above.
  static const AppLogger instance(LogCategory::ctcModels);
  return instance;
}

// loadDirect passes the whole configuration to each bundle, while load gives the loader its
// compute units alone; both store it in the set.
mlrt::ModelConfiguration CtcModels::modelConfiguration() {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  // The variant's folder name comes last because download and load step up one level and give the
  // loader the "Models" folder.
  return MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith" / "Models" /
         std::string(variant.folderName());
}

// Looks for the two bundles and the vocabulary by name without opening them; one of the three
// missing makes the answer false, and download then fetches again.
bool CtcModels::modelsExist(const fs::path& directory) {
  for (std::string_view name : {Names::melSpectrogramFile, Names::audioEncoderFile}) {
    if (!pathExists(directory / std::string(name))) return false;
  }
  return pathExists(directory / std::string(Names::vocabularyFile));
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& directory) {
  const fs::path file = directory / std::string(Names::vocabularyFile);
  if (!pathExists(file)) throw AsrModelsError::modelNotFound(std::string(Names::vocabularyFile), file);
  // The second argument is 16 × 1,048,576 = 16,777,216 bytes. Text that is not JSON makes parse
  // throw, and that exception passes to the caller unchanged.
  const nlohmann::json document = nlohmann::json::parse(fileops::readFileBytes(file, 16u << 20));
  // Its size is the blank id of the models' output: a table that gives no
  // token would have the spotter read every frame as some word.
  bool wellFormed = document.is_object();
  if (wellFormed) {
    for (const auto& [key, value] : document.items()) wellFormed = wellFormed && value.is_string();
  }
  if (!wellFormed) {
    throw AsrModelsError::loadingFailed(file.string() + " is not an object of token ids and texts");
  }
  CtcVocabulary vocabulary;
  for (const auto& [key, value] : document.items()) {
    // A key that is not a decimal id is passed over rather than refused. Keys such as "+5" and "5"
    // name the same id, and the one visited later replaces the other.
    if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  if (vocabulary.empty()) throw AsrModelsError::loadingFailed(file.string() + " names no token id");
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + directory.string());
  const mlrt::ModelConfiguration configuration = modelConfiguration();
  CtcModels set;
  set.melSpectrogram =
      loadBundle(directory / std::string(Names::melSpectrogramFile), Names::melSpectrogram, configuration);
  set.encoder = loadBundle(directory / std::string(Names::audioEncoderFile), Names::audioEncoder, configuration);
  logger().info("CTC models loaded with computeUnits: " +
                std::string(mlrt::computeUnitsName(configuration.computeUnits)));
  // Read from the same folder once both bundles are loaded; if it throws, the set goes out of
  // scope and releases them.
  set.vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models directly (" + std::to_string(set.vocabulary.size()) + " vocab tokens)");
  set.configuration = configuration;
  set.variant = variant;
  return set;
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
  // The loader is told this parent and the variant's repo, so the last component of `directory`
  // does not reach it: "/x/Models/abc" is passed on as "/x/Models".
  const fs::path models = parentFolder(target);
  logger().info("Preparing CTC models (" + std::string(variant.displayName()) + ") at: " + target.string());
  if (force) {
    // This form of remove_all throws, so a folder that cannot be deleted stops the forced download
    // before anything is fetched.
    if (pathExists(target)) fs::remove_all(target);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  for (std::string_view name : {Names::melSpectrogramFile, Names::audioEncoderFile}) {
    // Loaded once to prove that it loads, then released.
    loadThroughLoader(variant, {std::string(name)}, models, mlrt::ComputeUnits::cpuAndNeuralEngine);
  }
  logger().info("Successfully downloaded CTC models (" + std::string(variant.displayName()) + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
  logger().info("Loading CTC models (" + std::string(variant.displayName()) + ") from: " + directory.string());
  const fs::path models = parentFolder(directory);
  const mlrt::ModelConfiguration configuration = modelConfiguration();
  const std::string mel(Names::melSpectrogramFile);
  const std::string encoder(Names::audioEncoderFile);
  DownloadUtils::ModelMap loaded = loadThroughLoader(variant, {mel, encoder}, models, configuration.computeUnits);
  CtcModels set;
  // A name the loader did not return yields a null pointer from the subscript, which the check
  // below turns into a loading error.
  set.melSpectrogram = loaded[mel];
  set.encoder = loaded[encoder];
  if (!set.melSpectrogram || !set.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  set.vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models (" + std::string(variant.displayName()) + ") and vocabulary");
  set.configuration = configuration;
  set.variant = variant;
  return set;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
  // With force off, a complete folder is used as it stands. After a real download the bundles are
  // loaded a second time here, since download keeps none of them.
  return load(download(directory, variant, false), variant);
}

}  // namespace vocalith
