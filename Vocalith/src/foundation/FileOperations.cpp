#include "FileOperations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vocalith::fileops {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& a, int err) {
  throw fs::filesystem_error(what, a, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& a, const fs::path& b, int err) {
  throw fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

}  // namespace

fs::path temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

TemporaryFile createTemporaryFile(const fs::path& directory, std::string_view prefix) {
  std::string pattern = (directory / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file", fs::path(pattern), errno);
  // mkstemp makes the file private; a cached file gets the usual permissions.
  ::fchmod(fd, 0666 & ~currentUmask());
  return TemporaryFile{fd, fs::path(buffer.data())};
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void moveFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("cannot move file", from, to, errno);

  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open file", from, errno);
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  TemporaryFile copy;
  try {
    copy = createTemporaryFile(parent, "." + to.filename().string() + ".part-");
  } catch (...) {
    ::close(in);
    throw;
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (!writeAll(copy.fd, buffer.data(), static_cast<std::size_t>(n))) {
      err = errno;
      break;
    }
  }
  if (err == 0 && ::fsync(copy.fd) != 0) err = errno;
  ::close(in);
  if (::close(copy.fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(copy.path.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(copy.path.c_str());
    fail("cannot move file", from, to, err);
  }
  ::unlink(from.c_str());
}

}  // namespace vocalith::fileops
