#include "support/folders_at_exit.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace support {

namespace {

// Never destroyed: the exit handler may run after static destructors.
struct Held {
  std::mutex mutex;
  std::set<std::string> paths;
  pid_t owner = ::getpid();
  bool ended = false;  // the exit handler has run
};

Held& held() {
  static Held* h = [] {
    auto* made = new Held;
    const auto remove_held = [] {
      Held& self = held();
      if (::getpid() != self.owner) return;
      std::lock_guard lock(self.mutex);
      self.ended = true;
      for (const std::string& path : self.paths) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
      self.paths.clear();
    };
    std::atexit(remove_held);
    std::at_quick_exit(remove_held);
    return made;
  }();
  return *h;
}

// One folder, one key, however it was named.
std::string key(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal().string();
}

}  // namespace

bool remove_folder_at_exit(const fs::path& folder) {
  Held& h = held();
  // A child forked without exec keeps to what it inherited.
  if (::getpid() != h.owner) return true;
  std::lock_guard lock(h.mutex);
  if (h.ended) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return false;
  }
  h.paths.insert(key(folder));
  return true;
}

void remove_folder_now(const fs::path& folder) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (::getpid() == h.owner) h.paths.erase(key(folder));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace support
