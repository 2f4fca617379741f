/*
 * Makes files that would block, flood or overrun a reader, and runs each reader against each of
 * them, checking the error text for the path.
 */
#include "support/HostileFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace vocalith::testsupport {

void placeHostileFile(const fs::path& file, HostileFile kind, std::uint64_t limit) {
  // Removes a link itself, not its target, and clears the way for mkfifo, which fails on an
  // existing path.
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

void expectEachRefusesHostileFilesNamingThem(std::span<const HostileReader> readers) {
  for (const HostileReader& reader : readers) {
    for (const HostileCase& hostile : kHostileFiles) {
      SCOPED_TRACE(std::string(reader.name) + ", " + hostile.name);
      placeHostileFile(reader.file, hostile.kind, reader.limit);
      // A reader that returns normally yields "no error", which lacks the path, so the expectation
      // fails then too.
      EXPECT_THAT(failureOf(reader.read), ::testing::HasSubstr(reader.file.string()));
      fs::remove(reader.file);
    }
  }
}

}  // namespace vocalith::testsupport
