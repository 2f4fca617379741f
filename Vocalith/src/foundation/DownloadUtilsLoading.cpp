// The model loader of DownloadUtils: cache check, download, bundle checks and
// loading through the model runtime, the one-retry wrapper and cache clearing.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "FileOperations.hpp"
#include "ModelLoading.hpp"
#include "RepositoryLock.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelFileError.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Looks at the link itself, not its target, so a dangling link counts as present. An entry whose
// status cannot be read counts as absent.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The path with links and "." or ".." resolved, without a trailing separator;
// empty when it cannot be resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder not
  // made yet still gets a usable result.
  fs::path result = fs::weakly_canonical(absolute, ec);
  if (ec) return {};
  result = result.lexically_normal();
  // A path such as "/a/b/" keeps an empty last component after normalising; dropping it lets
  // isBelow compare real components only.
  if (!result.has_filename()) result = result.parent_path();
  return result;
}

// True when `path` is strictly below `root`.
bool isBelow(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return false;
  // Compares component by component, so "/c/Models2" is not below "/c/Models", which a plain text
  // prefix test would accept. For equal paths both iterators reach their end together and the
  // result is false, so a root is not below itself.
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

}  // namespace

namespace detail {

// Makes one attempt and lets exceptions out to the caller. It takes no lock itself: loadModels and
// loadWithOneRefetch lock the repository folder before it runs. `failedBundle`, when given, names
// the bundle being checked or loaded; a failure in the cache check or the download leaves it as
// the caller passed it.
DownloadUtils::ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                       mlrt::ComputeUnits computeUnits, std::optional<std::string_view> variant,
                                       const DownloadUtils::ProgressHandler& progressHandler,
                                       std::string* failedBundle) {
  using Phase = DownloadUtils::DownloadPhase;
  const AppLogger& logger = DownloadUtils::logger();
  SystemInfoReporter::shared().logOnce(logger);

  fileops::createFolders(directory);
  const fs::path repoFolder = directory / std::string(repo.folderName());
  bool cached = true;
  // One missing required entry makes the whole set count as not cached. Only presence is tested
  // here, and a missing name that is in modelNames but not required does not start a download.
  for (const std::string& name : ModelNames::requiredModels(repo, variant)) {
    if (!entryExists(repoFolder / name)) {
      cached = false;
      break;
    }
  }
  if (!cached) {
    logger.info("Models not found in cache at " + repoFolder.string());
    DownloadUtils::downloadRepo(repo, directory, variant, progressHandler);
  } else {
    logger.info("Found " + std::string(repo.folderName()) + " locally, no download needed");
    // Loading fills the second half of the progress range, so a cached set starts at 0.5.
    if (progressHandler) progressHandler({0.5, Phase::downloading(0, 0)});
  }

  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  DownloadUtils::ModelMap models;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    if (failedBundle) *failedBundle = name;  // until it has loaded
    const fs::path url = repoFolder / name;
    std::error_code ec;
    // Follows links, unlike the cache check above: a dangling link passes that check and is
    // reported here as not found.
    const fs::file_status status = fs::status(url, ec);
    if (!fs::exists(status)) {
      throw ModelFileError(ModelFileError::Kind::fileNoSuchFile, url, "Model file not found: " + name);
    }
    if (!fs::is_directory(status)) {
      throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, url, "Model path is not a directory: " + name);
    }
    if (!entryExists(url / "coremldata.bin")) {
      logger.error("Missing coremldata.bin in " + name);
      throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, url / "coremldata.bin",
                           "Missing coremldata.bin in model: " + name);
    }
    if (progressHandler) {
      // Reports the bundle about to load, not one just finished: with n = 4, i = 1 gives 0.5 + 0.5
      // * 1 / 4 = 0.625. The value 1.0 is sent only after the loop.
      progressHandler({0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), Phase::compiling(name)});
    }
    const auto started = std::chrono::steady_clock::now();
    auto model = mlrt::Model::load(url, configuration);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    models[name] = std::move(model);
    logger.info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, milliseconds, SystemInfo::summary()));
  }
  // Cleared before the last progress call, so an exception from the handler there is not blamed on
  // a bundle.
  if (failedBundle) failedBundle->clear();
  if (progressHandler) progressHandler({1.0, Phase::compiling("")});
  return models;
}

// Decides whether the reload paths may delete a folder. Links are resolved first, so the real
// location counts. A folder that cannot be resolved becomes an empty path, which isBelow rejects,
// so in doubt nothing is deleted.
bool isInsideModelCache(const fs::path& folder) {
  const fs::path target = resolved(folder);
  const auto below = [&](fs::path (*root)()) {
    try {
      return isBelow(target, resolved(root()));
    } catch (const MLModelConfigurationUtils::Error&) {
      return false;  // no home folder: no cache there
    }
  };
  return below([] { return MLModelConfigurationUtils::defaultModelsDirectory(); }) ||
         below(&MLModelConfigurationUtils::speechSynthesisCacheDirectory);
}

// Runs `attempt` at most twice. Any exception from the first run, a failed download included,
// leads to the whole folder being deleted, provided it lies in the model cache; otherwise that
// exception goes on to the caller.
DownloadUtils::ModelMap loadWithOneRefetch(const AppLogger& logger, const fs::path& repositoryFolder,
                                           const std::function<DownloadUtils::ModelMap()>& attempt) {
  // Held across both attempts: no other load in this process reads the folder this one deletes.
  const auto lock = lockRepository(repositoryFolder);
  try {
    return attempt();
  } catch (...) {
    if (!isInsideModelCache(repositoryFolder)) {
      logger.warning("Load from " + repositoryFolder.string() +
                     " failed; the folder is not in the model cache and is left as it is");
      throw;
    }
    logger.warning("First load failed: " + errorDescription(std::current_exception()));
  }
  logger.info("Deleting cache and re-downloading\u2026");
  std::error_code ignored;
  fs::remove_all(repositoryFolder, ignored);
  // Runs outside the handler, so a second failure reaches the caller as its own exception.
  return attempt();
}

}  // namespace detail

// Replaces only the one bundle that failed, where loadModelsWithRetry drops the whole repository
// folder. The lock covers both attempts and the deletion between them.
DownloadUtils::ModelMap DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const fs::path& directory, mlrt::ComputeUnits computeUnits,
                                                  std::optional<std::string_view> variant,
                                                  const ProgressHandler& progressHandler) {
  const fs::path repoFolder = directory / std::string(repo.folderName());
  const auto lock = detail::lockRepository(repoFolder);
  std::string failed;
  try {
    return detail::loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, &failed);
  } catch (...) {
    // A required bundle in the cache that is there but does not load is a
    // damaged copy (from an older download, or changed on disk): it is fetched
    // once more. Anything else a new download would not mend, and a folder
    // outside the cache is not ours to replace.
    const ModelNames::FileSet required = ModelNames::requiredModels(repo, variant);
    // `failed` is empty when the error came before the first bundle, for example from the
    // download. The name must be a required one because loadModelsOnce downloads only when a
    // required entry is missing; another bundle, once deleted, would not by itself be fetched
    // again.
    if (failed.empty() || !required.count(failed) || !detail::isInsideModelCache(repoFolder)) throw;
    logger().warning("Model " + failed +
                     " failed to load, fetching it again: " + errorDescription(std::current_exception()));
  }
  std::error_code ignored;
  // The missing entry is what makes the next cache check start a download; left in place, the
  // damaged copy would be found again.
  fs::remove_all(repoFolder / failed, ignored);
  return detail::loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
}

DownloadUtils::ModelMap DownloadUtils::loadModelsWithRetry(Repo repo, const std::vector<std::string>& modelNames,
                                                           const fs::path& directory, mlrt::ComputeUnits computeUnits,
                                                           std::optional<std::string_view> variant,
                                                           const ProgressHandler& progressHandler) {
  SystemInfoReporter::shared().logOnce(logger());
  // This folder is the one locked and deleted, so it must be built just as loadModelsOnce builds
  // its own repoFolder.
  return detail::loadWithOneRefetch(logger(), directory / std::string(repo.folderName()), [&] {
    return detail::loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
  });
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  const fs::path repoFolder = directory / std::string(repo.folderName());
  // The same lock the loaders take, so the folder is not deleted under a load running in this
  // process.
  const auto lock = detail::lockRepository(repoFolder);
  std::error_code ignored;
  fs::remove_all(repoFolder, ignored);
}

void DownloadUtils::clearAllModelCaches() {
  std::error_code ignored;
  // Each location has its own try, so a missing first one does not keep the second from being
  // cleared.
  try {
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
  } catch (const MLModelConfigurationUtils::Error&) {
    // No home folder: there is no models folder either.
  }
  try {
    // Only the "Models" subfolder is removed; whatever else lies in that cache directory stays.
    fs::remove_all(MLModelConfigurationUtils::speechSynthesisCacheDirectory() / "Models", ignored);
  } catch (const MLModelConfigurationUtils::Error&) {
  }
  logger().info("All model caches cleared");
}

}  // namespace vocalith
