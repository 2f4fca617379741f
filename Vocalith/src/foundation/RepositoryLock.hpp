// One lock per repository cache folder, so that two loads or downloads of the
// same repository in this process run one after the other. The lock is
// recursive: a load holds it while it calls the downloader.
#pragma once

#include <filesystem>
#include <mutex>

namespace vocalith::detail {

std::unique_lock<std::recursive_mutex> lockRepository(const std::filesystem::path& repositoryFolder);

}  // namespace vocalith::detail
