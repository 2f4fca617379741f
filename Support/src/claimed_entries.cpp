#include "support/claimed_entries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace support {

int claim_entry(int fd) noexcept {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  // A sweep that removed the entry between its creation and this lock left
  // it without a name.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  return info.st_nlink > 0 ? 0 : ENOENT;
}

void sweep_unclaimed(const fs::path& directory, std::string_view prefix) {
  sweep_unclaimed(directory, prefix, [](std::string_view) { return false; });
}

void sweep_unclaimed(const fs::path& directory, std::string_view prefix,
                     function_ref<bool(std::string_view rest)> kept) {
  std::error_code ec;
  fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const uid_t me = ::geteuid();
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || kept(std::string_view(name).substr(prefix.size()))) continue;
    struct stat before {};
    if (::lstat(entry.path().c_str(), &before) != 0 || before.st_uid != me) continue;
    const bool folder = S_ISDIR(before.st_mode);
    if (!folder && !S_ISREG(before.st_mode)) continue;
    const int fd =
        ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat opened {};
    // Removed only while this lock keeps everyone else from claiming it, and
    // only when it is still the entry looked at (in a sticky temporary
    // folder, nobody else can put another in its place).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == before.st_ino &&
        opened.st_dev == before.st_dev) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
    ::close(fd);
  }
}

namespace {

// Whether this process has not swept the folder for the prefix yet.
bool first_sweep(const fs::path& directory, std::string_view prefix) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> swept;
  std::error_code ec;
  fs::path key = fs::absolute(directory, ec).lexically_normal();
  if (ec) key = directory;
  std::lock_guard lock(mutex);
  return swept.emplace(key.string(), std::string(prefix)).second;
}

}  // namespace

void sweep_unclaimed_once(const fs::path& directory, std::string_view prefix) {
  if (first_sweep(directory, prefix)) sweep_unclaimed(directory, prefix);
}

void sweep_unclaimed_once(const fs::path& directory, std::string_view prefix,
                          function_ref<bool(std::string_view rest)> kept) {
  if (first_sweep(directory, prefix)) sweep_unclaimed(directory, prefix, kept);
}

}  // namespace support
