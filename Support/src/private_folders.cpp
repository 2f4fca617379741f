#include "support/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace support {

namespace {

std::error_code system_error(int error) { return {error, std::generic_category()}; }

// 0 when a folder (or a link to one) stands at `path`, else the errno that
// says why not.
int folder_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path path = folder;
  if (!path.empty() && !path.has_filename()) path = path.parent_path();  // "a/b/" is "a/b"
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  for (; !path.empty(); path = path.parent_path()) {
    const int state = folder_state(path);
    if (state == 0) break;
    if (state != ENOENT) return system_error(state);
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return system_error(error);
    if (const int state = folder_state(*it); state != 0) return system_error(state);
  }
  return {};
}

}  // namespace support
