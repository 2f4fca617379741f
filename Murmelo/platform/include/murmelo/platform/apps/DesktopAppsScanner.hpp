// The installed applications as the desktop entries of the XDG data folders
// describe them: $XDG_DATA_HOME/applications, then the applications folder of
// each $XDG_DATA_DIRS entry, the user's own entry winning.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "murmelo/seams/InstalledApps.hpp"

namespace murmelo::platform {

// Main thread only (as the seam); holds no state besides its settings.
class DesktopAppsScanner final : public InstalledAppsScanner {
 public:
  // The XDG folders and the locale of messages of this process's environment.
  DesktopAppsScanner();
  // Explicit folders (in precedence order) and messages locale
  // ("de_DE.UTF-8@euro" and the like; empty or "C" for no translation).
  DesktopAppsScanner(std::vector<std::filesystem::path> folders, std::string messagesLocale);

  // Each direct "*.desktop" file of each folder: its file name without
  // ".desktop" is the id, and the first folder holding an id takes it (a
  // Hidden or NoDisplay entry too, which then lists nothing). Entries that
  // are no [Desktop Entry] of Type=Application are skipped.
  std::vector<InstalledApp> scan() override;

  // LC_ALL, else LC_MESSAGES, else LANG.
  static std::string environmentMessagesLocale();
  // The Name[...] keys to try for a locale, most specific first
  // ("Name[de_DE@euro]", "Name[de_DE]", "Name[de@euro]", "Name[de]").
  static std::vector<std::string> localizedKeys(const std::string& key, const std::string& messagesLocale);

 private:
  std::vector<std::filesystem::path> folders_;
  std::string locale_;
};

}  // namespace murmelo::platform
