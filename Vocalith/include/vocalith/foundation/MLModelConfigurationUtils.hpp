// Where models live on disk. The models folder is
// $XDG_DATA_HOME/Vocalith/Models (default ~/.local/share/Vocalith/Models),
// with one folder per repository below it. Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vocalith/foundation/Error.hpp"
#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

struct MLModelConfigurationUtils {
  enum class ErrorKind { noHomeFolder };
  class Error : public vocalith::ErrorInfo<Error, ErrorKind> {
   public:
    explicit Error(Kind kind) : ErrorInfo(kind) { setDescription(describe()); }
    std::string describe() const { return "No home folder: neither HOME nor the user database names one."; }
  };

  // The user's application data folder: $XDG_DATA_HOME when it is an absolute
  // path, else ~/.local/share. Throws Error when there is no home folder.
  static std::filesystem::path applicationSupportDirectory();

  // The models folder, or a repository's cache folder below it (a folder name
  // with "/" gives nested folders).
  static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

  // The resource cache of speech synthesis: $XDG_CACHE_HOME/vocalith when that
  // is an absolute path, else ~/.cache/vocalith.
  static std::filesystem::path speechSynthesisCacheDirectory();
  // The user's caches folder: $XDG_CACHE_HOME when that is an absolute path, else ~/.cache.
  static std::filesystem::path userCachesDirectory();
};

}  // namespace vocalith
