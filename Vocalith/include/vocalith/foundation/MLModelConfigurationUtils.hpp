// Where models live on disk. The models folder is
// $XDG_DATA_HOME/Vocalith/Models (default ~/.local/share/Vocalith/Models),
// with one folder per repository below it. Nothing here creates a folder.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

struct MLModelConfigurationUtils {
  class Error : public std::exception {
   public:
    enum class Kind { noHomeFolder };
    explicit Error(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Kind kind_;
    std::string description_;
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
};

}  // namespace vocalith
