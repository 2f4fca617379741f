#include "garrul/core/temp_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/folders_at_exit.hpp"

namespace garrul::core {

namespace fs = std::filesystem;

namespace {

constexpr int kClaimAttempts = 8;

// A failure's text names the folder it is about.
std::string os_error(int err, const fs::path& about) {
  return fmt::format("{} (os error {}): {}", std::generic_category().message(err), err, about.string());
}

// The folder the system's temporary folder is looked for in, as the standard library looks.
fs::path named_temp_root() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = ::secure_getenv(name); value && *value) return value;
  }
  return "/tmp";
}

// Claims the folder open at `fd`: a shared lock, then a check that a sweep did not remove the
// folder between its creation and the lock. 0, or the error.
int claim(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  return info.st_nlink > 0 ? 0 : ENOENT;
}

// Sweeps each temporary folder and prefix once in the life of the process.
void sweep_once(const fs::path& directory, std::string_view prefix) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> swept;
  std::error_code ec;
  fs::path key = fs::absolute(directory, ec).lexically_normal();
  if (ec) key = directory;
  {
    std::lock_guard lock(mutex);
    if (!swept.emplace(key.string(), std::string(prefix)).second) return;
  }
  sweep_stale_temp_folders(directory, prefix);
}

}  // namespace

TempFolder::Created TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(os_error(ec.value(), named_temp_root()));
  sweep_once(base, prefix);
  for (int attempt = 1;; ++attempt) {
    const fs::path wanted = base / (std::string(prefix) + "XXXXXX");
    std::string pattern = wanted.string();
    if (!::mkdtemp(pattern.data())) return fail(os_error(errno, wanted));
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = fd < 0 ? errno : claim(fd);
    if (err == 0) {
      // Also when its owner is kept until the process ends (a manager never freed).
      support::remove_folder_at_exit(pattern);
      return TempFolder(fs::path(pattern), fd);
    }
    if (fd >= 0) ::close(fd);
    // Swept away by another process before it was claimed: make another.
    if (attempt == kClaimAttempts) return fail(os_error(err, pattern));
  }
}

TempFolder::TempFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove() noexcept {
  if (fd_ < 0) return;
  support::remove_folder_now(path_);
  ::close(fd_);
  fd_ = -1;
}

void sweep_stale_temp_folders(const fs::path& directory, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const uid_t me = ::geteuid();
  for (const fs::directory_entry& entry : it) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    struct stat before {};
    if (::lstat(entry.path().c_str(), &before) != 0 || before.st_uid != me || !S_ISDIR(before.st_mode)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // Removed only while this lock keeps everyone else from claiming it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == before.st_ino &&
        opened.st_dev == before.st_dev) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
    ::close(fd);
  }
}

}  // namespace garrul::core
