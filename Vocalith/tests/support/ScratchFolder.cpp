/*
 * Hands out one temporary folder per stem from a static map guarded by a mutex; the map's owner
 * deletes the folders when it is destroyed at exit.
 */
#include "support/ScratchFolder.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

namespace vocalith::testsupport {
namespace {

struct Folders {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> byStem;
  ~Folders() {
    for (const auto& [stem, path] : byStem) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

}  // namespace

const std::filesystem::path& scratchFolder(const std::string& stem) {
  static Folders folders;
  std::lock_guard lock(folders.mutex);
  auto it = folders.byStem.find(stem);
  if (it == folders.byStem.end()) {
    const auto path = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()));
    // Process numbers come round again, so a crashed earlier run may have left files under this
    // very name.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    it = folders.byStem.emplace(stem, path).first;
  }
  // Map entries stay where they are when others are added, so the returned reference remains
  // valid.
  return it->second;
}

}  // namespace vocalith::testsupport
