// One attempt of the model loader, for the loader's own wrappers and the
// model stores that retry in their own way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vocalith::detail
