// File helpers shared by the downloaders.
#pragma once

#include <filesystem>
#include <string_view>

namespace vocalith::fileops {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryDirectory();

// An open, new, empty file in `directory` whose name begins with `prefix`,
// with the permissions of an ordinary new file. Throws filesystem_error.
struct TemporaryFile {
  int fd = -1;
  std::filesystem::path path;
};
TemporaryFile createTemporaryFile(const std::filesystem::path& directory, std::string_view prefix);

// Moves a regular file to `to`, replacing a file there. Within one file system
// this is a rename; across file systems the data is first copied next to `to`
// and then renamed, so `to` never holds a partial copy. Throws filesystem_error.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the whole buffer; false on an error (errno says which).
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace vocalith::fileops
