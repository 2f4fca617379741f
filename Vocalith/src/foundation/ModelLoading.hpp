// One attempt of the model loader, for the loader's own wrappers and the
// model stores that retry in their own way, and the rule that decides when a
// failed load may cost the folder it read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace vocalith::detail {

// DownloadUtils::loadModels without its second fetch of a damaged bundle.
// The caller holds the repository's lock. When a bundle fails its checks or
// its load, `failedBundle` (when given) names it; otherwise it is left empty.
DownloadUtils::ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits,
                                       std::optional<std::string_view> variant,
                                       const DownloadUtils::ProgressHandler& progressHandler,
                                       std::string* failedBundle = nullptr);

// True when `folder` lies below one of the package's own caches: the models
// folder or the speech-synthesis cache (links resolved). Only such a folder
// may be deleted and fetched again after a failed load; a folder the person
// named anywhere else is theirs, and is read as it is.
bool isInsideModelCache(const std::filesystem::path& folder);

// The stores' load with one refetch: `attempt`, and when it fails and
// `repositoryFolder` lies in the model cache, "First load failed: …" and
// "Deleting cache and re-downloading…" through `logger`, the folder deleted
// and `attempt` once more (its error passes unchanged). Outside the cache the
// first error passes unchanged and nothing is deleted. Holds the repository's
// lock across both attempts.
DownloadUtils::ModelMap loadWithOneRefetch(const AppLogger& logger, const std::filesystem::path& repositoryFolder,
                                           const std::function<DownloadUtils::ModelMap()>& attempt);

}  // namespace vocalith::detail
