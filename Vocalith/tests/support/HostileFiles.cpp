#include "support/HostileFiles.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace vocalith::testsupport {

void placeHostileFile(const fs::path& file, HostileFile kind, std::uint64_t limit) {
  fs::remove_all(file);
  fs::create_directories(file.parent_path());
  switch (kind) {
    case HostileFile::fifo:
      if (::mkfifo(file.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
      return;
    case HostileFile::endless: fs::create_symlink("/dev/zero", file); return;
    case HostileFile::oversized:
      std::ofstream(file, std::ios::binary).put('x');
      fs::resize_file(file, limit + 1);
      return;
  }
}

}  // namespace vocalith::testsupport
