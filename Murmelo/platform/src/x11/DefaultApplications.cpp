/*
 * Finds the application set as default for a MIME type by reading mimeapps.list files in order of
 * precedence. The files to look at are settled at construction, from the environment or by the
 * caller, but their contents are read anew at each query, so an edited list counts at once. Ids
 * travel without their .desktop ending, as DesktopEntries keys its entries.
 */
#include "murmelo/platform/x11/DefaultApplications.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "support/whole_file.hpp"

namespace murmelo::platform {

namespace {

// A list file is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kMaxListFileBytes = std::uint64_t{1} << 20;

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Empty pieces are dropped after trimming, so "a.desktop; ;b.desktop;" gives two items.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, separator);) {
    item = trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The desktop-file ids that one file lists for `mimeType` as defaults.
std::vector<std::string> listedDefaults(const std::filesystem::path& file, const std::string& mimeType) {
  // Most of the places hold no list; one that is no regular file or is far
  // too large is passed over like a missing one.
  const support::whole_file read = support::read_whole_file(file, kMaxListFileBytes);
  if (!read) return {};
  bool inGroup = false;
  std::istringstream in(read.bytes);
  for (std::string line; std::getline(in, line);) {
    // A file with CRLF line ends leaves a carriage return that trim keeps, and the group header
    // would then not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another header ends the group, so associations listed under it are not taken for defaults.
      inGroup = line == "[Default Applications]";
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != mimeType) continue;
    std::vector<std::string> ids = split(line.substr(eq + 1), ';');
    for (std::string& id : ids) {
      // The ending has 8 characters: "firefox.desktop" of 15 becomes "firefox" of 7.
      if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    }
    return ids;
  }
  return {};
}

}  // namespace

DefaultApplications::DefaultApplications() : DefaultApplications(environmentListFiles()) {}

DefaultApplications::DefaultApplications(std::vector<std::filesystem::path> listFiles)
    : listFiles_(std::move(listFiles)) {}

std::optional<std::string> DefaultApplications::defaultFor(const std::string& mimeType,
                                                           DesktopEntries& installed) const {
  // An id that is not installed falls through to the next one on its line, then to the next file.
  for (const auto& file : listFiles_) {
    for (const std::string& id : listedDefaults(file, mimeType)) {
      if (installed.entry(id)) return id;
    }
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> DefaultApplications::environmentListFiles() {
  const std::string home = environment("HOME");
  auto folderOr = [](const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
  };
  std::vector<std::string> desktops = split(environment("XDG_CURRENT_DESKTOP"), ':');
  for (std::string& desktop : desktops) {
    std::transform(desktop.begin(), desktop.end(), desktop.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  std::vector<std::filesystem::path> folders;
  // Without a value and without HOME the folder is left out, as a bare "/.config" would point at
  // the root.
  const std::string configHome = folderOr(environment("XDG_CONFIG_HOME"), home.empty() ? "" : home + "/.config");
  if (!configHome.empty()) folders.emplace_back(configHome);
  for (const std::string& dir : split(folderOr(environment("XDG_CONFIG_DIRS"), "/etc/xdg"), ':')) {
    folders.emplace_back(dir);
  }
  const std::string dataHome = folderOr(environment("XDG_DATA_HOME"), home.empty() ? "" : home + "/.local/share");
  if (!dataHome.empty()) folders.emplace_back(std::filesystem::path(dataHome) / "applications");
  for (const std::string& dir : split(folderOr(environment("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"), ':')) {
    folders.emplace_back(std::filesystem::path(dir) / "applications");
  }
  std::vector<std::filesystem::path> files;
  // Each folder is finished before the next, so the user's plain list goes before a system list
  // for one desktop. With XDG_CURRENT_DESKTOP=ubuntu:GNOME a folder gives ubuntu-mimeapps.list,
  // gnome-mimeapps.list, then mimeapps.list.
  for (const auto& folder : folders) {
    for (const std::string& desktop : desktops) files.push_back(folder / (desktop + "-mimeapps.list"));
    files.push_back(folder / "mimeapps.list");
  }
  return files;
}

}  // namespace murmelo::platform
