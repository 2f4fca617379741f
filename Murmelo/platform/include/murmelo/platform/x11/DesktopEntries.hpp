// The installed applications' desktop entries: the application identifier
// on Linux is the desktop-file id (the file's path below an applications
// folder, with "/" as "-", without ".desktop").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murmelo::platform {

struct DesktopEntry {
  std::string id;
  std::string name;
  std::string startupWMClass;
  std::vector<std::string> categories;
  bool isTerminalEmulator() const;
  bool isFileManager() const;
};

// Thread safe. Reads $XDG_DATA_HOME/applications and the applications
// folders of $XDG_DATA_DIRS (earlier folders win), and reads them again
// when one of them changed. An entry that cannot be read is passed over
// with a log line.
class DesktopEntries {
 public:
  DesktopEntries();
  // Explicit folders, for the tests.
  explicit DesktopEntries(std::vector<std::filesystem::path> folders);

  std::optional<DesktopEntry> entry(const std::string& id);
  // The id of the application whose StartupWMClass equals the window's
  // class or instance, else whose id equals one of them (ignoring ASCII
  // case), else none.
  std::optional<std::string> idForWindowClass(const std::string& instance, const std::string& windowClass);

  static std::vector<std::filesystem::path> defaultFolders();

 private:
  void refresh();
  std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;
  std::vector<std::filesystem::file_time_type> stamps_;
  bool loaded_ = false;
  std::vector<DesktopEntry> entries_;  // in folder order, first id wins
  std::map<std::string, std::size_t> byId_;
};

// A desktop entry (or an autostart entry) holds a few kilobytes; a file far
// larger is not one, and is not read.
inline constexpr std::uint64_t kMaxDesktopEntryBytes = std::uint64_t{1} << 20;

// The key-value pairs of the [Desktop Entry] group of a desktop file (of a
// key given twice, the later); none when the file cannot be read, with the
// reason in `whyNot` ("not a regular file", "larger than 1 MiB, the most it
// may hold", the system's error). A pipe or a device is neither waited on
// nor read.
std::optional<std::map<std::string, std::string>> readDesktopEntryGroup(const std::filesystem::path& file,
                                                                        std::string& whyNot);

}  // namespace murmelo::platform
