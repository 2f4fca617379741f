/*
 * Finds out whether a desktop shortcut already runs this program with kOption, and supplies what a
 * user needs to set one up: the keyboard settings program and the command line to enter.
 * findGlossaryShortcut() asks GNOME through GSettings, then reads KDE's and Xfce's configuration
 * files below ShortcutPlaces. The three searches hand the commands they find to
 * runsAddToGlossary(), which splits them like a shell and looks for the program followed by the
 * option. What is missing or unreadable counts as no shortcut rather than as an error.
 */
#include "murmelo/ui/ServicesStatus.hpp"

#include <gio/gio.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "support/text_lines.hpp"
#include "support/whole_file.hpp"

namespace murmelo::ui {

namespace {

// The files read here are a few kilobytes; far larger ones are not theirs.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{4} << 20;
// Bounds the work of shellWords() and of its repeated splitting of nested commands.
constexpr std::size_t kMaxCommandBytes = 64 << 10;
constexpr const char* kOption = "--add-to-glossary";

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// The file's bytes; none when it is missing, cannot be read, is no regular
// file (never waited on) or is larger than kMaxFileBytes.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  support::whole_file read = support::read_whole_file(path, kMaxFileBytes);
  if (!read) return std::nullopt;
  return std::move(read.bytes);
}

// --- command lines -------------------------------------------------------------------------------------------

// The words of a command line as a POSIX shell splits them (quotes and
// backslashes; nothing is expanded); none when a quote is left open.
std::optional<std::vector<std::string>> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' still gives a word, an empty one.
    inWord = true;
    if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Within double quotes a backslash goes away only before a double quote, a backslash, $ or
        // a backtick; before another character it stays in the word.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)
          ++i;
        word += line[i];
      }
      // The inner loop stops on the closing quote, which the outer ++i then steps over; reaching
      // the end means that the quote was never closed.
      if (i >= line.size()) return std::nullopt;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Placeholders of an Exec line such as %U, which the desktop fills in or removes when it starts
// the program.
bool isFieldCode(const std::string& word) { return word.size() == 2 && word[0] == '%'; }

bool isSeparator(const std::string& word) {
  return word == ";" || word == "&&" || word == "||" || word == "&" || word == "|";
}

// Compares the last part of the path: /usr/bin/murmelo counts, murmelo-helper does not.
bool namesThisProgram(const std::string& word) {
  const auto slash = word.rfind('/');
  return (slash == std::string::npos ? word : word.substr(slash + 1)) == "murmelo";
}

// The program may stand at any position, so a prefix such as "env A=1" does no harm. The option
// has to come directly after it and end the command, apart from field codes: "murmelo
// --add-to-glossary %U" counts, "murmelo --add-to-glossary word" does not.
bool wordsRunAddToGlossary(const std::vector<std::string>& words, int depth) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (namesThisProgram(words[i]) && i + 1 < words.size() && words[i + 1] == kOption) {
      std::size_t next = i + 2;
      while (next < words.size() && isFieldCode(words[next])) ++next;
      if (next == words.size() || isSeparator(words[next])) return true;
    }
    // sh -c 'murmelo --add-to-glossary'
    if (depth < 2 && words[i].find_first_of(" \t") != std::string::npos) {
      // The outer split has removed the quotes, so a word that still holds a blank may itself be a
      // command line. Depths 0 and 1 open such words and depth 2 does not, which bounds the
      // recursion. An inner line with an open quote is passed over.
      const auto inner = shellWords(words[i]);
      if (inner && wordsRunAddToGlossary(*inner, depth + 1)) return true;
    }
  }
  return false;
}

// A desktop file's string value with its escapes (\s \n \t \r \\) read.
std::string desktopValue(std::string_view raw) {
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += "\\\\"; break;  // still an escape for the Exec quoting
      // An unknown escape keeps its backslash, since it may belong to the Exec quoting that
      // shellWords() reads afterwards.
      default: value += '\\'; value += raw[i];
    }
  }
  return value;
}

// --- INI-style files (KDE's configuration, desktop files) -----------------------------------------------------

struct IniGroup {
  std::string name;  // between the first "[" and the last "]": "services][murmelo.desktop"
  std::map<std::string, std::string> values;

  // A missing key and an empty value look alike to the caller.
  std::string value(const std::string& key) const {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  }
};

// The groups in file order; the first of repeated keys counts, and KDE's
// markers ("Exec[$e]") are left off the keys.
std::vector<IniGroup> parseIniFile(std::string_view text) {
  std::vector<IniGroup> groups;
  std::string_view line;
  for (support::text_lines lines(text); lines.next(line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.rfind(']');
      // Searching for the last "]" keeps nested headers whole: "[services][murmelo.desktop]"
      // becomes one name with "][" in its middle.
      if (close != std::string_view::npos && close > 0) groups.push_back({std::string(line.substr(1, close - 1)), {}});
      continue;
    }
    const auto eq = line.find('=');
    // Entries ahead of the first header belong to no group and are dropped.
    if (groups.empty() || eq == std::string_view::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (const auto marker = key.find("[$"); marker != std::string::npos) key.resize(marker);
    // emplace leaves an existing key alone, which is what makes the first one count. The value
    // starts after the first "=", so further ones, as in "env A=1 murmelo", stay in it.
    groups.back().values.emplace(std::move(key), trim(line.substr(eq + 1)));
  }
  return groups;
}

// The same of a file; no groups when it cannot be read.
std::vector<IniGroup> readIniFile(const std::filesystem::path& path) {
  const auto text = readSmallFile(path);
  return text ? parseIniFile(*text) : std::vector<IniGroup>();
}

// The Exec line of a desktop file's main entry (`action` empty) or of one of
// its actions; none when the file or the line is missing.
std::optional<std::string> desktopExec(const std::vector<std::filesystem::path>& folders, const std::string& fileName,
                                       const std::string& action) {
  for (const auto& folder : folders) {
    const auto text = readSmallFile(folder / fileName);
    if (!text) continue;
    const std::string group = action.empty() ? "Desktop Entry" : "Desktop Action " + action;
    for (const IniGroup& g : parseIniFile(*text)) {
      // The escapes of the file format are undone here, before the caller splits the words: these
      // are two layers of quoting, and the order matters.
      if (g.name == group && g.values.count("Exec")) return desktopValue(g.value("Exec"));
    }
    return std::nullopt;  // the first file of that name is the one the desktop uses
  }
  return std::nullopt;
}

// A kglobalshortcutsrc value: the shortcuts ("Meta+G", several separated by
// "\t"), in older files followed by ",default,friendly name".
bool isBoundShortcut(const std::string& value) {
  // Only the part before the first comma is in force: "Meta+G,none,Add" is bound,
  // "none,Meta+G,Add" is not. Without a comma, find() gives npos and substr() takes the whole
  // value.
  const std::string active = trim(std::string_view(value).substr(0, value.find(',')));
  return !active.empty() && active != "none";
}

// At least one digit is needed: a text that ends at `from` gives false.
bool endsWithNumber(const std::string& text, std::size_t from) {
  return from < text.size() && text.find_first_not_of("0123456789", from) == std::string::npos;
}

// --- GNOME -----------------------------------------------------------------------------------------------------

struct SchemaUnref {
  // unique_ptr calls its deleter for non-null pointers only, so a failed lookup can go straight
  // into a SchemaPtr.
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// Reading a key that the schema lacks, or as the wrong type, is a programming error to GSettings,
// so both are checked beforehand. has_key comes first because get_key needs an existing key.
bool hasKeyOfType(GSettingsSchema* schema, const char* name, const char* type) {
  if (!g_settings_schema_has_key(schema, name)) return false;
  GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
  const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE(type));
  g_settings_schema_key_unref(key);
  return matches;
}

// GSettings aborts on a malformed path: "/a/b/", no "//".
bool isSettingsPath(const char* path) {
  const std::string_view text(path);
  return text.size() >= 2 && text.front() == '/' && text.back() == '/' && text.find("//") == std::string_view::npos;
}

// Takes ownership of `text`: the characters are copied and the original freed. Null becomes an
// empty string.
std::string takeString(gchar* text) {
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

}  // namespace

// A line that is too long or has an open quote counts as not running the option.
bool runsAddToGlossary(std::string_view commandLine) {
  if (commandLine.size() > kMaxCommandBytes) return false;
  const auto words = shellWords(commandLine);
  return words && wordsRunAddToGlossary(*words, 0);
}

ShortcutPlaces ShortcutPlaces::ofEnvironment() {
  ShortcutPlaces places;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset. With neither variable usable, configHome stays as
  // constructed.
  if (config && *config) {
    places.configHome = config;
  } else if (home && *home) {
    places.configHome = std::filesystem::path(home) / ".config";
  }
  places.applicationFolders = platform::DesktopEntries::defaultFolders();
  return places;
}

bool gnomeHasGlossaryShortcut() {
  // Looked up first: GSettings aborts on a schema that is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  const SchemaPtr list(g_settings_schema_source_lookup(source, "org.gnome.settings-daemon.plugins.media-keys", TRUE));
  const SchemaPtr binding(
      g_settings_schema_source_lookup(source, "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", TRUE));
  // The binding schema must have no path of its own, because it is opened below at the path of
  // each custom shortcut; GSettings does not accept another path for a schema with a fixed one.
  if (!list || !binding || g_settings_schema_get_path(binding.get()) != nullptr ||
      !hasKeyOfType(list.get(), "custom-keybindings", "as") || !hasKeyOfType(binding.get(), "command", "s") ||
      !hasKeyOfType(binding.get(), "binding", "s")) {
    return false;
  }
  const SettingsPtr settings(g_settings_new_full(list.get(), nullptr, nullptr));
  gchar** paths = g_settings_get_strv(settings.get(), "custom-keybindings");
  bool found = false;
  // The array ends with a null pointer. The loop leaves at the first match, and malformed paths
  // are skipped before GSettings sees them.
  for (gchar** path = paths; path && *path && !found; ++path) {
    if (!isSettingsPath(*path)) continue;
    const SettingsPtr one(g_settings_new_full(binding.get(), nullptr, *path));
    const std::string command = takeString(g_settings_get_string(one.get(), "command"));
    const std::string keys = takeString(g_settings_get_string(one.get(), "binding"));
    // A command without keys is no working shortcut, so both are required.
    found = !trim(keys).empty() && runsAddToGlossary(command);
  }
  g_strfreev(paths);
  return found;
}

bool kdeHasGlossaryShortcut(const ShortcutPlaces& places) {
  // Desktop files and their actions: "[services][<file>]" (newer Plasma) or
  // "[<file>]" (older), one key per action, "_launch" for the main entry.
  for (const IniGroup& group : readIniFile(places.configHome / "kglobalshortcutsrc")) {
    std::string file = group.name;
    // 10 is the length of "services][", so both Plasma forms leave the bare file name.
    if (file.starts_with("services][")) file.erase(0, 10);
    // The name is joined to the application folders later; refusing "/" keeps it from leading to
    // another folder, and brackets would mean a group nested deeper.
    if (!file.ends_with(".desktop") || file.find_first_of("/[]") != std::string::npos) continue;
    for (const auto& [key, value] : group.values) {
      if (key.starts_with("_k_") || !isBoundShortcut(value)) continue;
      // Reached for bound keys only, so desktop files are not read for actions without a shortcut.
      // An empty action selects the main entry.
      const auto exec = desktopExec(places.applicationFolders, file, key == "_launch" ? std::string() : key);
      if (exec && runsAddToGlossary(*exec)) return true;
    }
  }
  // Commands of the older hot-key module: "[Data_1_2Actions0]" runs a
  // command, "[Data_1_2TriggersN]" holds its shortcut, "[Data_1_2]" may be
  // switched off.
  const std::vector<IniGroup> hotkeys = readIniFile(places.configHome / "khotkeysrc");
  // The pointers refer to elements of `hotkeys`, which is const and outlives the map. Of groups
  // with the same name, the first is kept.
  std::map<std::string, const IniGroup*> byName;
  for (const IniGroup& group : hotkeys) byName.emplace(group.name, &group);
  for (const IniGroup& group : hotkeys) {
    const auto at = group.name.rfind("Actions");
    // 7 is the length of "Actions": in "Data_1_2Actions0" it is found at 8, the number starts at
    // 15, and the part before it, "Data_1_2", ties the action to its triggers.
    if (at == std::string::npos || !endsWithNumber(group.name, at + 7)) continue;
    if (group.value("Type") != "COMMAND_URL" || !runsAddToGlossary(group.value("CommandURL"))) continue;
    const std::string data = group.name.substr(0, at);
    // Only an explicit "false" switches the command off; a missing group or key counts as on.
    if (const auto owner = byName.find(data); owner != byName.end() && owner->second->value("Enabled") == "false")
      continue;
    for (const IniGroup& trigger : hotkeys) {
      // 8 is the length of "Triggers". With that word in the prefix, "Data_1_2" does not pick up
      // the triggers of "Data_1_21".
      if (!trigger.name.starts_with(data + "Triggers") || !endsWithNumber(trigger.name, data.size() + 8)) continue;
      if (trigger.value("Type") == "SHORTCUT" && !trigger.value("Key").empty()) return true;
    }
  }
  return false;
}

bool xfceHasGlossaryShortcut(const ShortcutPlaces& places) {
  // `text` has to live until parsing ends, since the reader's QByteArray points into it without a
  // copy.
  const auto text = readSmallFile(places.configHome / "xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml");
  if (!text) return false;
  // Application shortcuts: <property name="commands"><property name="custom">
  // <property name="<Super>g" type="string" value="COMMAND"/>.
  QXmlStreamReader xml(QByteArray::fromRawData(text->data(), static_cast<qsizetype>(text->size())));
  std::vector<QString> properties;  // the names of the open elements below the channel
  // atEnd() also turns true on a parse error, so a damaged file ends the loop; a match ahead of
  // the damage has already returned.
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement && xml.name() != QLatin1String("channel")) {
      const QXmlStreamAttributes attributes = xml.attributes();
      // Elements other than properties push an empty name, so that their end tags pop their own
      // entry and the depth stays right.
      properties.push_back(xml.name() == QLatin1String("property") ? attributes.value("name").toString() : QString());
      // Exactly three levels: "commands", "custom", then the keys, such as "<Super>g". Entries
      // under another group, such as "default", do not match.
      if (properties.size() == 3 && properties[0] == QLatin1String("commands") &&
          properties[1] == QLatin1String("custom") && !properties[2].isEmpty() &&
          attributes.value("type") == QLatin1String("string") &&
          runsAddToGlossary(attributes.value("value").toString().toStdString())) {
        return true;
      }
    } else if (token == QXmlStreamReader::EndElement && xml.name() != QLatin1String("channel") && !properties.empty()) {
      properties.pop_back();
    }
  }
  return false;
}

// Gives the name of the first desktop with a match. It does not look at which desktop is running,
// so a shortcut set in another one counts too.
std::optional<std::string> findGlossaryShortcut(const ShortcutPlaces& places) {
  if (gnomeHasGlossaryShortcut()) return "GNOME";
  if (kdeHasGlossaryShortcut(places)) return "KDE";
  if (xfceHasGlossaryShortcut(places)) return "Xfce";
  return std::nullopt;
}

// `findExecutable` gives the full path of a program, or an empty string when there is none. The
// first known program it finds is returned with its arguments, along with the menu route to show.
std::optional<KeyboardSettings> keyboardSettingsFor(const QString& currentDesktop,
                                                    const std::function<QString(const QString&)>& findExecutable) {
  struct Known {
    const char* desktop;  // as $XDG_CURRENT_DESKTOP names it, in lower case
    std::vector<QStringList> programs;
    const char* route;
  };
  static const Known known[] = {
      {"gnome",
       {{"gnome-control-center", "keyboard"}},
       "Settings \u2192 Keyboard \u2192 View and Customize Shortcuts \u2192 Custom Shortcuts"},
      {"kde",
       {{"systemsettings", "kcm_keys"},
        {"systemsettings5", "kcm_keys"},
        {"kcmshell6", "kcm_keys"},
        {"kcmshell5", "kcm_keys"}},
       "System Settings \u2192 Shortcuts"},
      {"xfce", {{"xfce4-keyboard-settings"}}, "Settings \u2192 Keyboard \u2192 Application Shortcuts"},
  };
  // The variable can list several names: of "ubuntu:GNOME", "ubuntu" matches nothing and "GNOME"
  // is found in lower case.
  for (const QString& name : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    for (const Known& desktop : known) {
      if (name.trimmed().toLower() != QLatin1String(desktop.desktop)) continue;
      for (const QStringList& program : desktop.programs) {
        const QString path = findExecutable(program.first());
        if (path.isEmpty()) continue;
        // The table is shared and const, so the path goes into a copy and the arguments stay
        // behind it.
        QStringList command = program;
        command.first() = path;
        return KeyboardSettings{command, QString::fromUtf8(desktop.route)};
      }
    }
  }
  return std::nullopt;
}

// An unset variable reads as an empty string, which splits into no names and gives no settings.
std::optional<KeyboardSettings> runningDesktopKeyboardSettings() {
  return keyboardSettingsFor(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                             [](const QString& name) { return QStandardPaths::findExecutable(name); });
}

QString glossaryCommandLine() {
  const QString self = QCoreApplication::applicationFilePath();
  const QString onPath = QStandardPaths::findExecutable(QStringLiteral("murmelo"));
  const QString canonical = QFileInfo(self).canonicalFilePath();
  // Canonical paths have their symbolic links resolved, so a link on the PATH that leads to this
  // very file counts as found. Another copy of the program does not, and the full path is then
  // given.
  const bool found = !onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == canonical;
  // Only the program itself knows the option; elsewhere (tools, tests) the name stands.
  if (found || QFileInfo(self).fileName() != QLatin1String("murmelo")) {
    return QStringLiteral("murmelo ") + QLatin1String(kOption);
  }
  QString path = self;
  if (path.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9/._+-]")))) {
    // Single quotes keep all but themselves plain, so each one inside is written as '\'' (close,
    // escaped quote, reopen): /opt/it's/murmelo becomes '/opt/it'\''s/murmelo'. shellWords() turns
    // this back into the same path, so a shortcut set with this line is recognised.
    path = QLatin1Char('\'') + path.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
  }
  return path + QLatin1Char(' ') + QLatin1String(kOption);
}

}  // namespace murmelo::ui
