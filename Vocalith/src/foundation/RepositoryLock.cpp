#include "RepositoryLock.hpp"

#include <map>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace vocalith::detail {

std::unique_lock<std::recursive_mutex> lockRepository(const fs::path& repositoryFolder) {
  static std::mutex mapMutex;
  // One entry per folder ever used; there are only a few repositories.
  static std::map<fs::path, std::unique_ptr<std::recursive_mutex>> locks;

  std::error_code ec;
  fs::path key = fs::absolute(repositoryFolder, ec);
  if (ec) key = repositoryFolder;
  key = key.lexically_normal();
  if (!key.has_filename()) key = key.parent_path();  // "a/b/" and "a/b" are one folder

  std::recursive_mutex* mutex;
  {
    std::lock_guard guard(mapMutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mutex = slot.get();
  }
  return std::unique_lock(*mutex);
}

}  // namespace vocalith::detail
