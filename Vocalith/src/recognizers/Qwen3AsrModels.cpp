/*
 * Finds, downloads and loads the files of one model variant: the audio encoder, the stateful
 * decoder, the embedding weights and the vocabulary. downloadAndLoad chains download, which
 * returns the folder that holds the files, and load, which reads that folder and returns the
 * complete set or throws. A download goes straight into the repository's usual cache folder, or
 * through a staging folder when the caller chose some other place. Models present only as packages
 * are compiled on loading, and the result is kept beside them for the next time.
 */
#include "vocalith/recognizers/Qwen3AsrModels.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/FileOperations.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/Qwen3Log.hpp"
#include "support/folders_at_exit.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace vocalith {
namespace {

using recognizers::logf;
using recognizers::secondsSince;
using unilog::Level;

const unilog::Logger& logger() {
  static const unilog::Logger instance = recognizers::qwen3Logger("Qwen3AsrModels");
  return instance;
}

// Looks at the entry itself and does not follow links, so a link counts as present whatever it
// points to.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The models folder that holds `target` as the repository's cache folder
// (target = root / "qwen3-asr-0.6b" / "f32"), when it is one.
std::optional<fs::path> modelsFolderOf(const fs::path& target, Repo repo) {
  // Normalising keeps a trailing separator, which would leave the last component empty; the next
  // line strips it so that the comparison starts at a real name.
  fs::path rest = target.lexically_normal();
  if (!rest.has_filename()) rest = rest.parent_path();
  const fs::path folder(repo.folderName());
  std::vector<fs::path> parts(folder.begin(), folder.end());
  // Compares from the last component backwards. With the folder "qwen3-asr-0.6b/f32", the target
  // "/m/qwen3-asr-0.6b/f32" matches both parts and leaves "/m"; "/m/other/f32" fails at the second
  // part.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (rest.filename() != *part) return std::nullopt;
    rest = rest.parent_path();
  }
  return rest;
}

// Fetches the repository into a folder beside `target` and moves its files
// into `target` once all have arrived.
void downloadInto(const fs::path& target, Repo repo, const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path parent = target.lexically_normal().parent_path();
  fileops::createFolders(parent);
  // What a killed download left beside the folder goes first (a running
  // one keeps its claim on its own staging folder).
  constexpr std::string_view kPrefix = ".qwen3-asr-download-";
  fileops::sweepStale(parent, kPrefix);
  // Staging beside the target, not in the system's temporary folder, keeps both on one file system
  // in the usual case, which the renames below depend on.
  fileops::ClaimedEntry staging = fileops::createClaimedTemporaryFolder(parent, kPrefix);
  // Covers an exit of the process during the download; the normal and the failing path remove the
  // folder themselves.
  support::remove_folder_at_exit(staging.path);
  try {
    DownloadUtils::downloadRepo(repo, staging.path, std::nullopt, progressHandler);
    // downloadRepo creates the repository's folder below the one it is given, so the files are one
    // or more levels down.
    const fs::path fetched = staging.path / fs::path(repo.folderName());
    fileops::createFolders(target);
    for (const fs::directory_entry& entry : fs::directory_iterator(fetched)) {
      const fs::path destination = target / entry.path().filename();
      // rename cannot replace a folder that has contents, so an older entry of the same name has
      // to go first. Entries of the target with other names stay.
      fs::remove_all(destination);
      fs::rename(entry.path(), destination);
    }
  } catch (...) {
    support::remove_folder_now(staging.path);
    throw;
  }
  support::remove_folder_now(staging.path);
}

// Prefers the compiled model and falls back to compiling the package, which is slow but happens
// once, since the result is stored under the compiled name. With neither present it throws
// modelNotFound with the base name.
std::shared_ptr<mlrt::Model> loadModel(const fs::path& folder, std::string_view name,
                                       const mlrt::ModelConfiguration& configuration) {
  const std::string base(name);
  const fs::path compiled = folder / (base + ".mlmodelc");
  const fs::path package = folder / (base + ".mlpackage");
  if (!entryExists(compiled)) {
    if (!entryExists(package)) throw Qwen3AsrError::modelNotFound(base);
    logf(logger(), Level::Info, "Compiling %s.mlpackage -> .mlmodelc ...", base.c_str());
    const auto compileStart = Clock::now();
    const fs::path temporary = mlrt::Model::compileModel(package);
    logf(logger(), Level::Info, "  %s: compiled in %.2fs", base.c_str(), secondsSince(compileStart));
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    try {
      // Copied and not renamed, because the compiler's temporary folder may be on another file
      // system.
      fs::copy(temporary, compiled, fs::copy_options::recursive);
    } catch (...) {
      fs::remove_all(temporary.parent_path(), ignored);
      throw;
    }
    // Errors in this clean-up are ignored: the compiled copy is already in place, and leftovers
    // must not stop the load.
    fs::remove_all(temporary, ignored);
    fs::remove(temporary.parent_path(), ignored);  // the compiler's own folder, when it is empty now
  }
  const auto loadStart = Clock::now();
  auto model = mlrt::Model::load(compiled, configuration);
  logf(logger(), Level::Debug, "  %s: loaded in %.2fs", base.c_str(), secondsSince(loadStart));
  return model;
}

AsrVocabulary loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / std::string(Qwen3AsrModels::vocabularyFile);
  if (!entryExists(file)) throw Qwen3AsrError::modelNotFound(std::string(Qwen3AsrModels::vocabularyFile));
  // 151,936 pieces take about 3 MB.
  constexpr std::uint64_t kMaxVocabularyBytes = 64u << 20;
  // The limit passed here is 67,108,864 bytes, some twenty times the expected size. Text that is
  // not JSON raises the parser's own exception; invalidVocabulary is for JSON of the wrong form.
  const nlohmann::json json = nlohmann::json::parse(fileops::readFileBytes(file, kMaxVocabularyBytes));
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  AsrVocabulary vocabulary;
  vocabulary.reserve(json.size());
  // The file maps pieces to ids and the result is the reverse: {"a": 0, "b": 1} becomes 0 -> "a",
  // 1 -> "b". If two pieces share an id, the one visited later replaces the earlier.
  for (const auto& [piece, id] : json.items()) {
    if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
    vocabulary[id.get<std::int64_t>()] = piece;
  }
  logf(logger(), Level::Info, "Loaded vocabulary: %ld tokens", static_cast<long>(vocabulary.size()));
  return vocabulary;
}

}  // namespace

const std::array<Qwen3AsrVariant, 2>& Qwen3AsrVariants::allCases() {
  static constexpr std::array<Qwen3AsrVariant, 2> all = {Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
  return all;
}

// Anything other than f32 counts as int8, here and in repo(); a third variant needs both changed,
// and allCases() too.
std::string_view Qwen3AsrVariants::rawValue(Qwen3AsrVariant variant) {
  return variant == Qwen3AsrVariant::f32 ? "f32" : "int8";
}

// Exact, case-sensitive match; other text gives an empty optional.
std::optional<Qwen3AsrVariant> Qwen3AsrVariants::fromRawValue(std::string_view rawValue) {
  for (const Qwen3AsrVariant variant : allCases())
    if (Qwen3AsrVariants::rawValue(variant) == rawValue) return variant;
  return std::nullopt;
}

Repo Qwen3AsrVariants::repo(Qwen3AsrVariant variant) {
  return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8;
}

// Without an application support folder the models go below the temporary directory, so callers
// get a usable path instead of an exception.
fs::path Qwen3AsrModels::modelsRoot() {
  try {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith" / "Models";
  } catch (const MLModelConfigurationUtils::Error&) {
    return fileops::temporaryDirectory() / "Vocalith" / "Models";
  }
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  // The repository name without "-coreml" is the repository's cache folder.
  return modelsRoot() / fs::path(Qwen3AsrVariants::repo(variant).folderName());
}

// Tests names only, not contents. Both models must be there in compiled form; a folder with just
// the packages answers false, although load could compile them.
bool Qwen3AsrModels::modelsExist(const fs::path& directory) {
  const std::string encoder = std::string(audioEncoderName) + ".mlmodelc";
  const std::string decoder = std::string(decoderName) + ".mlmodelc";
  for (const std::string& name : {encoder, decoder, std::string(embeddingsFile), std::string(vocabularyFile)}) {
    if (!entryExists(directory / name)) return false;
  }
  return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& directory, bool force,
                                  const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
  const std::string raw(Qwen3AsrVariants::rawValue(variant));
  // A forced download removes the target with all its contents and skips the presence check, so
  // the files are fetched again.
  if (force) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  } else if (modelsExist(target)) {
    logf(logger(), Level::Info, "Qwen3-ASR %s models already present at: %s", raw.c_str(), target.c_str());
    return target;
  }
  logf(logger(), Level::Info, "Downloading Qwen3-ASR %s models from HuggingFace...", raw.c_str());
  const Repo repo = Qwen3AsrVariants::repo(variant);
  // downloadRepo appends the repository's folder name to its root. If the target already ends in
  // that name, the root above it leads exactly there; any other target needs the staging route.
  if (const auto root = modelsFolderOf(target, repo)) {
    DownloadUtils::downloadRepo(repo, *root, std::nullopt, progressHandler);
  } else {
    downloadInto(target, repo, progressHandler);
  }
  logf(logger(), Level::Info, "Successfully downloaded Qwen3-ASR %s models", raw.c_str());
  return target;
}

// Stops with an exception at the first file that is missing or fails to load, so a caller never
// receives a partly filled set. The compute units apply to the encoder and the decoder alike.
Qwen3AsrModels Qwen3AsrModels::load(const fs::path& directory, mlrt::ComputeUnits computeUnits) {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  logf(logger(), Level::Info, "Loading Qwen3-ASR models (2-model pipeline) from %s", directory.c_str());
  const auto start = Clock::now();
  Qwen3AsrModels models;
  models.audioEncoder = loadModel(directory, audioEncoderName, configuration);
  models.decoderStateful = loadModel(directory, decoderName, configuration);

  const fs::path embeddings = directory / std::string(embeddingsFile);
  if (!entryExists(embeddings)) throw Qwen3AsrError::modelNotFound(std::string(embeddingsFile));
  const auto embeddingStart = Clock::now();
  auto weights = std::make_shared<const EmbeddingWeights>(embeddings);
  // The sizes are logged before the move below, which leaves `weights` null.
  logf(logger(), Level::Info, "Loaded embedding weights in %.2fs (%ld x %ld)", secondsSince(embeddingStart),
       static_cast<long>(weights->vocabSize()), static_cast<long>(weights->hiddenSize()));
  models.embeddingWeights = std::move(weights);
  logf(logger(), Level::Info, "Loaded Qwen3-ASR models (2-model) in %.2fs", secondsSince(start));

  models.vocabulary = loadVocabulary(directory);
  return models;
}

// Never forces a refetch: a folder that already passes modelsExist is loaded without any download.
Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& directory,
                                               mlrt::ComputeUnits computeUnits,
                                               const ProgressHandler& progressHandler) {
  const fs::path folder = download(variant, directory, false, progressHandler);
  return load(folder, computeUnits);
}

}  // namespace vocalith
