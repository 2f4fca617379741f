#include "murmelo/platform/app/AutostartEntry.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "support/utf8.hpp"

namespace murmelo::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "Desktop Entry";

// The program a launcher starts for `name`: a path as it is (a relative one
// from the home folder, where the session starts), a bare name from PATH.
// Empty when there is no executable file there.
fs::path findProgram(const std::string& name, const fs::path& home) {
  const auto runnable = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : home / name;
    return runnable(path) ? path : fs::path();
  }
  const char* path = std::getenv("PATH");
  const std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string_view folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      if (runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

LoginStart unreadable(std::string why) {
  LoginStart start;
  start.whyNot = std::move(why);
  return start;
}

LoginStart reads(std::vector<std::string> argv, const fs::path& home, fs::path folder) {
  LoginStart start;
  start.outcome = LoginStart::Outcome::reads;
  start.program = findProgram(argv.front(), home);
  start.argv = std::move(argv);
  start.folder = std::move(folder);
  return start;
}

LoginStart notStarted(LoginStart::Outcome outcome, std::string why = {}) {
  LoginStart start;
  start.outcome = outcome;
  start.whyNot = std::move(why);
  return start;
}

// The desktops XDG_CURRENT_DESKTOP names, in its order.
std::vector<std::string> currentDesktops() {
  std::vector<std::string> desktops;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (const std::string_view name = rest.substr(0, colon); !name.empty()) desktops.emplace_back(name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return desktops;
}

// Why OnlyShowIn or NotShowIn keep the entry off this desktop; none when
// they do not. The first of the current desktops that either names decides;
// with none named, an OnlyShowIn keeps it off (as GLib reads it, an empty
// one too).
std::optional<std::string> keptOffThisDesktop(const std::optional<std::vector<std::string>>& onlyShowIn,
                                              const std::vector<std::string>& notShowIn) {
  const auto holds = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  const std::vector<std::string> desktops = currentDesktops();
  for (const std::string& desktop : desktops) {
    if (onlyShowIn && holds(*onlyShowIn, desktop)) return std::nullopt;
    if (holds(notShowIn, desktop)) return "its NotShowIn names this desktop (" + desktop + ")";
  }
  if (!onlyShowIn) return std::nullopt;
  return desktops.empty()
             ? std::string("its OnlyShowIn names desktops, and XDG_CURRENT_DESKTOP none")
             : "its OnlyShowIn leaves out this desktop (" + std::string(std::getenv("XDG_CURRENT_DESKTOP")) + ")";
}

// ---- GLib ----

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::string takeMessage(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The Exec value with its field codes filled in as for a start without
// files: %f %F %u %U and the deprecated or unknown codes stand for nothing
// (the character after the "%" goes with it, a quote too), %i for --icon and
// the icon, %c for the name, %k for the entry's path, each quoted for the
// shell, %% for a percent sign.
std::string fillFieldCodes(std::string_view exec, GKeyFile* keys, const fs::path& file) {
  const auto quoted = [](const char* text) {
    const GText q(g_shell_quote(text));
    return std::string(q.get());
  };
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      line += exec[i];
      continue;
    }
    // A "%" at the end stays as it is.
    if (++i == exec.size()) {
      line += '%';
      break;
    }
    switch (exec[i]) {
      case '%': line += '%'; break;
      case 'i':
        if (const GText icon(g_key_file_get_locale_string(keys, kGroup, "Icon", nullptr, nullptr)); icon) {
          line += "--icon " + quoted(icon.get());
        }
        break;
      case 'c':
        if (const GText name(g_key_file_get_locale_string(keys, kGroup, "Name", nullptr, nullptr)); name) {
          line += quoted(name.get());
        }
        break;
      case 'k': line += quoted(file.c_str()); break;
      default: break;
    }
  }
  return line;
}

// ---- systemd ----

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A string value's escapes; none for one the key file does not know.
std::optional<std::string> unescapedString(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<bool> parsedBoolean(const std::string& value) {
  std::string lower;
  for (const char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> yes = {"1", "yes", "y", "true", "t", "on"};
  static const std::set<std::string> no = {"0", "no", "n", "false", "f", "off"};
  if (yes.contains(lower)) return true;
  if (no.contains(lower)) return false;
  return std::nullopt;
}

// Encodes surrogates as they are, as the generator does; support::utf8::append
// would write U+FFFD and read the entry otherwise.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A word's C escapes, as the generator reads each word a second time; none
// for an escape it refuses.
std::optional<std::string> cUnescaped(std::string_view word) {
  const auto digits = [&](std::size_t at, std::size_t count, int base) -> std::optional<std::uint32_t> {
    if (at + count > word.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = word[at + k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0 || d >= base) return std::nullopt;
      value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    return value;
  };
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
      continue;
    }
    if (++i == word.size()) return std::nullopt;
    const char c = word[i];
    static const std::map<char, char> simple = {{'a', '\a'},  {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                {'r', '\r'},  {'t', '\t'}, {'v', '\v'}, {'s', ' '},
                                                {'\\', '\\'}, {'"', '"'},  {'\'', '\''}};
    if (const auto found = simple.find(c); found != simple.end()) {
      out += found->second;
      continue;
    }
    std::optional<std::uint32_t> code;
    std::size_t length = 0;
    if (c == 'x') {
      code = digits(i + 1, 2, 16), length = 2;
    } else if (c == 'u') {
      code = digits(i + 1, 4, 16), length = 4;
    } else if (c == 'U') {
      code = digits(i + 1, 8, 16), length = 8;
    } else if (c >= '0' && c <= '7') {
      code = digits(i, 3, 8), length = 2;
    }
    if (!code || *code == 0 || *code > 0x10FFFF || (c == 'x' && *code > 0xFF)) return std::nullopt;
    if (c == 'x' || (c >= '0' && c <= '7')) {
      if (*code > 0xFF) return std::nullopt;
      out += static_cast<char>(*code);
    } else {
      appendUtf8(out, *code);
    }
    i += length;
  }
  return out;
}

// The Exec value split into words as the generator splits it: blanks
// outside quotes part words, single and double quotes group, a backslash
// takes the next character as it is anywhere, and a quote left open or a
// backslash at the end is closed or dropped there.
std::vector<std::string> systemdWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
      inWord = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The entry's lines as the generator's parser takes them: a byte-order mark
// at the start passed over; "\n", "\r\n", "\r" and NUL each end a line; a
// comment line passed over, also inside a continued one; a line that ends in
// a backslash of its own goes on in the next, the backslash made a blank.
std::vector<std::string> systemdLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines;
  std::optional<std::string> continued;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(std::string_view("\n\r\0", 3), start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    const std::size_t first = raw.find_first_not_of(" \t");
    if (first != std::string_view::npos && (raw[first] == '#' || raw[first] == ';')) continue;
    std::string line = continued ? *continued + std::string(raw) : std::string(raw);
    bool escaped = false;
    for (const char c : line) escaped = !escaped && c == '\\';
    if (escaped) {
      line.back() = ' ';
      continued = std::move(line);
      continue;
    }
    continued.reset();
    lines.push_back(std::move(line));
  }
  if (continued) lines.push_back(std::move(*continued));
  return lines;
}

// A list value as the generator reads it: ";" parts the items, "\;" is one.
std::vector<std::string> systemdList(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      item += value[++i];
    } else if (value[i] == ';') {
      if (!item.empty()) items.push_back(std::exchange(item, {}));
    } else {
      item += value[i];
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

}  // namespace

LoginStart readAsGLib(std::string_view text, const fs::path& file, const fs::path& home) {
  using Outcome = LoginStart::Outcome;
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), &g_key_file_free);
  GError* error = nullptr;
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    return unreadable(takeMessage(error));
  }
  if (const GText first(g_key_file_get_start_group(keys.get())); !first || std::string_view(first.get()) != kGroup) {
    return unreadable("its first group is not [Desktop Entry]");
  }
  const auto flag = [&](const char* key) -> std::optional<bool> {
    GError* wrong = nullptr;
    const bool value = g_key_file_get_boolean(keys.get(), kGroup, key, &wrong);
    if (wrong) {
      g_error_free(wrong);
      return std::nullopt;
    }
    return value;
  };
  // A value with an escape the key file does not know comes with an error,
  // and with the escape kept: launchers take the value.
  const auto string = [&](const char* key) {
    GError* ignored = nullptr;
    GText value(g_key_file_get_string(keys.get(), kGroup, key, &ignored));
    if (ignored) g_error_free(ignored);
    return value;
  };
  const auto list = [&](const char* key) -> std::optional<std::vector<std::string>> {
    gchar** values = g_key_file_get_string_list(keys.get(), kGroup, key, nullptr, nullptr);
    if (!values) return std::nullopt;
    std::vector<std::string> items(values, values + g_strv_length(values));
    g_strfreev(values);
    return items;
  };
  const GText type(string("Type"));
  if (!type || std::string_view(type.get()) != "Application") return unreadable("its Type is not Application");
  // What GLib checks as it loads the entry: the TryExec program (an empty
  // TryExec names none), the Exec line as it is, field codes and all, and
  // its program.
  if (const GText tryExec(string("TryExec")); tryExec && *tryExec.get() && findProgram(tryExec.get(), home).empty()) {
    return unreadable("its TryExec program is not there");
  }
  const GText exec(string("Exec"));
  gint argc = 0;
  gchar** argv = nullptr;
  if (exec && *exec.get()) {
    if (!g_shell_parse_argv(exec.get(), &argc, &argv, &error)) return unreadable("Exec: " + takeMessage(error));
    std::vector<std::string> written(argv, argv + argc);
    g_strfreev(std::exchange(argv, nullptr));
    if (findProgram(written.front(), home).empty()) return reads(std::move(written), home, home);
  }
  if (flag("Hidden") == true) return notStarted(Outcome::switchedOff, "its Hidden is set");
  // GNOME's session reads the switch as GLib reads a boolean: "False" is no
  // true either.
  if (g_key_file_has_key(keys.get(), kGroup, "X-GNOME-Autostart-enabled", nullptr) &&
      flag("X-GNOME-Autostart-enabled") != true) {
    return notStarted(Outcome::switchedOff, "its X-GNOME-Autostart-enabled is not true");
  }
  if (const auto off = keptOffThisDesktop(list("OnlyShowIn"), list("NotShowIn").value_or(std::vector<std::string>{}))) {
    return notStarted(Outcome::notOnThisDesktop, *off);
  }
  if (!exec) {
    return unreadable(g_key_file_has_key(keys.get(), kGroup, "Exec", nullptr) ? "its Exec is not UTF-8"
                                                                              : "it has no Exec");
  }
  const std::string line = fillFieldCodes(exec.get(), keys.get(), file);
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) return unreadable("Exec: " + takeMessage(error));
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);
  // The session's folder is the home folder: a relative Path is read from
  // there, and one that is no folder starts nothing.
  fs::path folder = home;
  if (const GText path(string("Path")); path && *path.get()) {
    folder = fs::path(path.get()).is_absolute() ? fs::path(path.get()) : home / path.get();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return unreadable("its Path is no folder (" + std::string(path.get()) + ")");
  }
  return reads(std::move(arguments), home, std::move(folder));
}

LoginStart readAsSystemd(std::string_view text, const fs::path& home) {
  using Outcome = LoginStart::Outcome;
  // The keys it reads as strings and lists, each at its first line; the
  // switches, at their last.
  static const std::set<std::string> strings = {"Type", "Name", "Exec", "TryExec", "Path", "X-GNOME-Autostart-Phase"};
  static const std::set<std::string> lists = {"OnlyShowIn", "NotShowIn"};
  static const std::set<std::string> switches = {"Hidden", "X-systemd-skip"};
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> listed;
  std::map<std::string, bool> switched;
  bool inGroup = false;
  for (const std::string& raw : systemdLines(text)) {
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    if (!support::utf8::valid(line)) return unreadable("a line of it is not UTF-8");
    if (line[0] == '[') {
      if (line.back() != ']') return unreadable("a group's name is not closed by \"]\"");
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inGroup || eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (strings.contains(key)) {
      if (values.contains(key)) continue;
      const auto unescaped = unescapedString(value);
      if (!unescaped) return unreadable("its " + key + " holds an escape a desktop entry does not have");
      values.emplace(key, *unescaped);
    } else if (lists.contains(key)) {
      if (!listed.contains(key)) listed.emplace(key, systemdList(value));
    } else if (switches.contains(key)) {
      const auto parsed = parsedBoolean(value);
      if (!parsed) return unreadable("its " + key + " is not a boolean (" + value + ")");
      switched[key] = *parsed;
    }
  }
  if (switched["Hidden"]) return notStarted(Outcome::switchedOff, "its Hidden is set");
  if (switched["X-systemd-skip"]) return notStarted(Outcome::leftToTheSession, "its X-systemd-skip is set");
  if (values["Type"] != "Application") return unreadable("its Type is not Application");
  const auto exec = values.find("Exec");
  if (exec == values.end()) return unreadable("it has no Exec");
  if (const auto tryExec = values.find("TryExec"); tryExec != values.end()) {
    if (tryExec->second.empty()) return unreadable("its TryExec is empty");
    if (findProgram(tryExec->second, home).empty()) return unreadable("its TryExec program is not there");
  }
  const std::vector<std::string> words = systemdWords(exec->second);
  std::vector<std::string> argv;
  for (const std::string& raw : words) {
    const auto word = cUnescaped(raw);
    if (!word) return unreadable("Exec: a word holds an escape it cannot read");
    if (argv.empty()) {
      argv.push_back(*word);
      // It looks for the program before anything else of the line.
      if (findProgram(*word, home).empty()) return reads(std::move(argv), home, home);
      if (values.contains("X-GNOME-Autostart-Phase")) {
        return notStarted(Outcome::leftToTheSession, "it names a startup phase, which only GNOME's session starts");
      }
      continue;
    }
    static const std::set<std::string> codes = {"%f", "%F", "%u", "%U", "%d", "%D", "%n",
                                                "%N", "%i", "%c", "%k", "%v", "%m"};
    if (codes.contains(*word)) continue;
    std::string argument;
    for (std::size_t i = 0; i < word->size(); ++i) {
      argument += (*word)[i];
      if ((*word)[i] == '%' && i + 1 < word->size() && (*word)[i + 1] == '%') ++i;
    }
    if (argument == "~" || argument.starts_with("~/")) argument = home.string() + argument.substr(1);
    argv.push_back(std::move(argument));
  }
  if (argv.empty()) return unreadable("Exec is empty");
  // The unit's working folder: "~" or an absolute folder (none when that is
  // not there: where the program starts then cannot be told); systemd passes
  // over any other, and starts in the home folder.
  fs::path folder = home;
  if (const auto path = values.find("Path"); path != values.end()) {
    if (path->second == "~") {
      folder = home;
    } else if (fs::path(path->second).is_absolute()) {
      std::error_code ec;
      folder = fs::is_directory(path->second, ec) ? fs::path(path->second) : fs::path();
    }
  }
  LoginStart start = reads(std::move(argv), home, std::move(folder));
  // The unit's condition, which it checks at each start.
  if (!start.program.empty()) {
    const std::vector<std::string>& only = listed["OnlyShowIn"];
    if (const auto off = keptOffThisDesktop(only.empty() ? std::nullopt : std::optional(only), listed["NotShowIn"])) {
      return notStarted(Outcome::notOnThisDesktop, *off);
    }
  }
  return start;
}

}  // namespace murmelo::platform
