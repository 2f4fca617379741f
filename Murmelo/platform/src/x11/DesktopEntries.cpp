/*
 * Indexes the installed .desktop files and finds an entry by its id or by the class of a window.
 * Both lookups take the mutex and call refresh first, which rescans the folders only when one of
 * their modification times differs from the last scan. entries_ keeps the scan order and byId_
 * maps an id to a position in it, so the two are cleared and filled together.
 */
#include "murmelo/platform/x11/DesktopEntries.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "support/text_lines.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "workspace");
  return log;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> items;
  std::stringstream stream(value);
  for (std::string item; std::getline(stream, item, ';');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace

bool DesktopEntry::isTerminalEmulator() const {
  return std::find(categories.begin(), categories.end(), "TerminalEmulator") != categories.end();
}

bool DesktopEntry::isFileManager() const {
  return std::find(categories.begin(), categories.end(), "FileManager") != categories.end();
}

// Gives nullopt, with the reason in whyNot, only when the file cannot be read; a file without the
// group gives an empty map. A translated key such as Name[de] stays a key of its own and does not
// replace Name.
std::optional<std::map<std::string, std::string>> readDesktopEntryGroup(const std::filesystem::path& file,
                                                                        std::string& whyNot) {
  const support::whole_file read = support::read_whole_file(file, kMaxDesktopEntryBytes);
  if (!read) {
    whyNot = read.reason();
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  bool inGroup = false;
  const std::string_view text = read.bytes;
  std::string_view line;
  for (support::text_lines lines(text); lines.next(line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    // The first '=' splits the line, so "Exec=env A=1 app" keeps "env A=1 app" as its value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Of a key given twice the later counts, as GLib reads desktop entries.
    values.insert_or_assign(std::string(key), std::string(value));
  }
  return values;
}

std::vector<std::filesystem::path> DesktopEntries::defaultFolders() {
  std::vector<std::filesystem::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && *dataHome) {
    folders.emplace_back(std::filesystem::path(dataHome) / "applications");
  } else if (home) {
    folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty()) folders.emplace_back(std::filesystem::path(dir) / "applications");
  }
  return folders;
}

DesktopEntries::DesktopEntries() : DesktopEntries(defaultFolders()) {}

DesktopEntries::DesktopEntries(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

// The caller must hold mutex_. A missing folder gives the error value of last_write_time, which is
// the same each time, so it causes no rescan until it appears.
void DesktopEntries::refresh() {
  std::vector<std::filesystem::file_time_type> stamps;
  for (const auto& folder : folders_) {
    std::error_code ec;
    stamps.push_back(std::filesystem::last_write_time(folder, ec));
  }
  if (loaded_ && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  loaded_ = true;
  entries_.clear();
  byId_.clear();
  for (const auto& folder : folders_) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    // A folder that cannot be opened sets ec and is passed over; an error on the way ends only
    // that folder's scan.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      std::error_code kind;
      if (path.extension() != ".desktop" || it->is_directory(kind)) continue;
      std::string id = std::filesystem::relative(path, folder, kind).replace_extension().string();
      // Subfolders become part of the id: kde/foo.desktop is "kde-foo".
      std::replace(id.begin(), id.end(), '/', '-');
      // Folders come in order of precedence, so the user's copy of an entry stays and the system's
      // is passed over.
      if (byId_.count(id)) continue;
      std::string whyNot;
      auto read = readDesktopEntryGroup(path, whyNot);
      if (!read) {
        logger().notice("skipped desktop entry {}: {}", unilog::Private{path.string()}, whyNot);
        continue;
      }
      // A missing key reads as an empty string through operator[], so an entry without a
      // StartupWMClass is still indexed.
      auto& values = *read;
      if (values["Hidden"] == "true") continue;
      DesktopEntry entry{id, values["Name"], values["StartupWMClass"], splitList(values["Categories"])};
      // The size before push_back is the position the entry is about to get.
      byId_.emplace(id, entries_.size());
      entries_.push_back(std::move(entry));
    }
  }
}

// Returns a copy, since a later refresh may clear entries_ once the lock is gone.
std::optional<DesktopEntry> DesktopEntries::entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  refresh();
  const auto found = byId_.find(id);
  if (found == byId_.end()) return std::nullopt;
  return entries_[found->second];
}

// A declared StartupWMClass is tried over all entries before ids are compared, so it beats an
// earlier entry whose id merely looks alike. The id pass ignores case: class "Nautilus" finds
// org.gnome.Nautilus through its last part.
std::optional<std::string> DesktopEntries::idForWindowClass(const std::string& instance,
                                                            const std::string& windowClass) {
  std::lock_guard lock(mutex_);
  refresh();
  for (const DesktopEntry& entry : entries_) {
    if (!entry.startupWMClass.empty() && (entry.startupWMClass == windowClass || entry.startupWMClass == instance)) {
      return entry.id;
    }
  }
  const std::string klass = lower(windowClass), inst = lower(instance);
  for (const DesktopEntry& entry : entries_) {
    const std::string id = lower(entry.id);
    // Reverse-domain ids end with the application's name.
    const std::string last = id.substr(id.rfind('.') == std::string::npos ? 0 : id.rfind('.') + 1);
    // An empty name must not match, as an id ending in a dot has an empty last part.
    if ((!klass.empty() && (id == klass || last == klass)) || (!inst.empty() && (id == inst || last == inst))) {
      return entry.id;
    }
  }
  return std::nullopt;
}

}  // namespace murmelo::platform
