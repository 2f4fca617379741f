// The default application of a MIME type, from the XDG mimeapps.list files:
// each file's [Default Applications] group lists desktop-file ids in order
// of preference; the files are read in their order of precedence, and the
// first listed id that is installed wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/platform/x11/DesktopEntries.hpp"

namespace murmelo::platform {

// Reads the files afresh at each question. Thread safe.
class DefaultApplications {
 public:
  // The list files of this process's environment.
  DefaultApplications();
  // Explicit list files, most important first.
  explicit DefaultApplications(std::vector<std::filesystem::path> listFiles);

  // The default application of `mimeType` among the installed ones, as a
  // desktop-file id (without ".desktop"); none when no file names an
  // installed one.
  std::optional<std::string> defaultFor(const std::string& mimeType, DesktopEntries& installed) const;

  const std::vector<std::filesystem::path>& listFiles() const { return listFiles_; }

  // In order of precedence: $XDG_CONFIG_HOME, each of $XDG_CONFIG_DIRS,
  // $XDG_DATA_HOME/applications and each of $XDG_DATA_DIRS/applications; in
  // each folder first "<desktop>-mimeapps.list" for each desktop named in
  // $XDG_CURRENT_DESKTOP (lower case), then "mimeapps.list".
  static std::vector<std::filesystem::path> environmentListFiles();

 private:
  std::vector<std::filesystem::path> listFiles_;
};

}  // namespace murmelo::platform
