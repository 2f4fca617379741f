/*
 * Works out the per-user folders for models and caches by the XDG convention. An environment
 * variable wins, then a fixed folder below home. Paths are only computed here; no folder is
 * created or checked.
 */
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vocalith {
namespace {

std::filesystem::path homeFolder() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // Services started without HOME still have a password-database entry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A missing entry also returns 0 but leaves result null, so both are tested. pw_dir points into
  // buffer; the returned path copies it.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return result->pw_dir;
  }
  throw MLModelConfigurationUtils::Error(MLModelConfigurationUtils::Error::Kind::noHomeFolder);
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback below home.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
  // A relative value is ignored. Home is looked up only for the fallback, so an absolute variable
  // works even where homeFolder() would throw.
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return homeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path MLModelConfigurationUtils::applicationSupportDirectory() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
  std::filesystem::path models = applicationSupportDirectory() / "Vocalith" / "Models";
  if (!repo) return models;
  return models / std::filesystem::path(repo->folderName());
}

std::filesystem::path MLModelConfigurationUtils::userCachesDirectory() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path MLModelConfigurationUtils::speechSynthesisCacheDirectory() {
  return xdgFolder("XDG_CACHE_HOME", ".cache") / "vocalith";
}

}  // namespace vocalith
