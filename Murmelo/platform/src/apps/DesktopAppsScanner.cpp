/*
 * Builds the list of installed applications from the .desktop files in an ordered list of folders.
 * A scan collects the files of one folder at a time, reads each with a size limit, parses its
 * entry group into a key map and turns that into an app record. Earlier folders win: a set of ids
 * shared across the folders lets an accepted entry hide later files of the same name. The locale
 * is turned once per scan into a list of keys, tried from most to least specific, to choose the
 * display name.
 */
#include "murmelo/platform/apps/DesktopAppsScanner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "support/text_lines.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "promptmode.scanner");
  return log;
}

// The [Desktop Entry] group's keys; values with their escapes (\s \n \t \r
// \\) resolved. The first of repeated keys counts. Nothing for a file
// without that group.
std::map<std::string, std::string> desktopEntryGroup(std::string_view text, bool& hasGroup) {
  std::map<std::string, std::string> values;
  bool inGroup = false;
  hasGroup = false;
  std::string_view line;
  for (support::text_lines lines(text); lines.next(line);) {
    if (line.empty() || line[0] == '#') continue;
    // A header met once the entry group has begun ends the parse, so a Name in a later group, such
    // as an action's, never mixes with the entry's own.
    if (line[0] == '[') {
      // Only the first group may be the entry's own.
      if (hasGroup && inGroup) break;
      inGroup = line == "[Desktop Entry]";
      hasGroup = hasGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // Leading blanks go before escapes are resolved, so a value can still begin with a space
    // written as \s. Trailing blanks stay part of the value.
    std::size_t start = eq + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::string value;
    for (std::size_t i = start; i < line.size(); ++i) {
      // A lone backslash at the end of the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      switch (line[++i]) {
        case 's': value += ' '; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        // An unknown escape keeps its backslash: \x stays the two characters \x.
        default: value += '\\'; value += line[i];
      }
    }
    values.emplace(std::string(key), std::move(value));
  }
  return values;
}

// Only the exact text "true" counts; a missing key, "True" or "1" is false.
bool isTrue(const std::map<std::string, std::string>& values, const char* key) {
  const auto found = values.find(key);
  return found != values.end() && found->second == "true";
}

}  // namespace

DesktopAppsScanner::DesktopAppsScanner()
    : DesktopAppsScanner(DesktopEntries::defaultFolders(), environmentMessagesLocale()) {}

DesktopAppsScanner::DesktopAppsScanner(std::vector<std::filesystem::path> folders, std::string messagesLocale)
    : folders_(std::move(folders)), locale_(std::move(messagesLocale)) {}

std::string DesktopAppsScanner::environmentMessagesLocale() {
  // The first variable that is set and not empty decides; an empty one counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::vector<std::string> DesktopAppsScanner::localizedKeys(const std::string& key, const std::string& messagesLocale) {
  // lang_COUNTRY.ENCODING@MODIFIER: the encoding plays no part.
  std::string lang = messagesLocale, country, modifier;
  // The modifier is cut off first because it stands last: cutting at the dot before that would
  // lose it with the encoding. For "Name", de_AT.UTF-8@euro gives Name[de_AT@euro], Name[de_AT],
  // Name[de@euro], Name[de], in that order.
  if (const auto at = lang.find('@'); at != std::string::npos) {
    modifier = lang.substr(at + 1);
    lang.erase(at);
  }
  if (const auto dot = lang.find('.'); dot != std::string::npos) lang.erase(dot);
  if (const auto underscore = lang.find('_'); underscore != std::string::npos) {
    country = lang.substr(underscore + 1);
    lang.erase(underscore);
  }
  std::vector<std::string> keys;
  // With no keys the caller falls back to the plain one. C.UTF-8 ends here too, as its encoding is
  // already gone.
  if (lang.empty() || lang == "C" || lang == "POSIX") return keys;
  const auto add = [&](const std::string& locale) { keys.push_back(key + "[" + locale + "]"); };
  if (!country.empty() && !modifier.empty()) add(lang + "_" + country + "@" + modifier);
  if (!country.empty()) add(lang + "_" + country);
  if (!modifier.empty()) add(lang + "@" + modifier);
  add(lang);
  return keys;
}

std::vector<InstalledApp> DesktopAppsScanner::scan() {
  std::vector<InstalledApp> apps;
  std::set<std::string> taken;
  const std::vector<std::string> nameKeys = localizedKeys("Name", locale_);
  for (const auto& folder : folders_) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A folder that is missing or cannot be listed sets ec and ends the loop without throwing;
    // files found before an error are still read.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The suffix is 8 characters long, so a file named just ".desktop", which would leave no
      // proper id, is skipped.
      if (name.size() <= 8 || !name.ends_with(".desktop")) continue;
      std::error_code kind;
      if (it->is_directory(kind)) continue;
      files.push_back(it->path());
    }
    // Within a folder in name order, so equal display names keep a fixed order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string id = file.stem().string();
      if (taken.contains(id)) continue;
      // Whatever the file is, it is never waited on or read without end.
      const support::whole_file read = support::read_whole_file(file, kMaxDesktopEntryBytes);
      // The id is not taken yet, so a readable entry of the same name in a later folder can still
      // stand in.
      if (!read) {
        logger().notice("skipped desktop entry {}: {}", unilog::Private{file.string()}, read.reason());
        continue;
      }
      bool hasGroup = false;
      const auto values = desktopEntryGroup(read.bytes, hasGroup);
      const auto type = values.find("Type");
      if (!hasGroup || type == values.end() || type->second != "Application") continue;
      // A hidden or undisplayed entry still takes its id from lower folders.
      taken.insert(id);
      if (isTrue(values, "Hidden") || isTrue(values, "NoDisplay")) continue;
      // The id serves as the name until a localized or plain Name replaces it.
      InstalledApp app{id, id, file.string(), {}};
      bool named = false;
      for (const std::string& key : nameKeys) {
        if (const auto found = values.find(key); found != values.end()) {
          app.name = found->second;
          named = true;
          break;
        }
      }
      if (!named) {
        if (const auto found = values.find("Name"); found != values.end()) app.name = found->second;
      }
      if (const auto icon = values.find("Icon"); icon != values.end()) app.icon = icon->second;
      apps.push_back(std::move(app));
    }
  }
  sortInstalledApps(apps);
  logger().notice(fmt::format("scanned {} apps", apps.size()));
  return apps;
}

}  // namespace murmelo::platform
