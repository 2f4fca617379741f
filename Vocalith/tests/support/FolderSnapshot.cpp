/*
 * Walks a folder recursively and describes each entry in one line of text, keyed by relative path
 * in a sorted map, so the order the directory is read in does not matter.
 */
#include "support/FolderSnapshot.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace vocalith::testsupport {

std::map<std::string, std::string> snapshotFolder(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    // Links come first because is_directory follows them: a link to a folder would otherwise be
    // recorded as a folder and its target lost.
    if (entry.is_symlink()) {
      entries[relative] = "<link> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[relative] = "<folder>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      entries[relative] =
          std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return entries;
}

}  // namespace vocalith::testsupport
