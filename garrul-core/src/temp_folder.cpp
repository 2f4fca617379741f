#include "garrul/core/temp_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/claimed_entries.hpp"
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

}  // namespace

TempFolder::Created TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(os_error(ec.value(), named_temp_root()));
  support::sweep_unclaimed_once(base, prefix);
  for (int attempt = 1;; ++attempt) {
    const fs::path wanted = base / (std::string(prefix) + "XXXXXX");
    std::string pattern = wanted.string();
    if (!::mkdtemp(pattern.data())) return fail(os_error(errno, wanted));
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = fd < 0 ? errno : support::claim_entry(fd);
    if (err == 0) {
      // Also when its owner is kept until the process ends (a manager never freed). Once the
      // process has begun to end, the folder is gone again at once: nothing may be left in it.
      if (!support::remove_folder_at_exit(pattern)) {
        ::close(fd);
        return fail(fmt::format("the process is ending: {}", pattern));
      }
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

}  // namespace garrul::core
