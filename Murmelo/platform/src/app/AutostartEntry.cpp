#include "murmelo/platform/app/AutostartEntry.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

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

LoginStart reads(std::vector<std::string> argv, const fs::path& home, const std::string& path) {
  LoginStart start;
  start.outcome = LoginStart::Outcome::reads;
  start.program = findProgram(argv.front(), home);
  start.argv = std::move(argv);
  start.folder = path.empty() ? home : fs::path(path);
  return start;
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
// files: %f %F %u %U and the deprecated or unknown codes stand for nothing,
// %i for --icon and the icon, %c for the name, %k for the entry's path,
// each quoted for the shell, %% for a percent sign.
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
    if (++i == exec.size()) break;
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

}  // namespace

LoginStart readAsGLib(std::string_view text, const fs::path& file, const fs::path& home) {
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
  const GText type(string("Type"));
  if (!type || std::string_view(type.get()) != "Application") return unreadable("its Type is not Application");
  if (flag("Hidden") == true || flag("X-GNOME-Autostart-enabled") == false) {
    LoginStart off;
    off.outcome = LoginStart::Outcome::switchedOff;
    return off;
  }
  if (const GText tryExec(string("TryExec")); tryExec && findProgram(tryExec.get(), home).empty()) {
    return unreadable("its TryExec program is not there");
  }
  const GText exec(string("Exec"));
  if (!exec) {
    return unreadable(g_key_file_has_key(keys.get(), kGroup, "Exec", nullptr) ? "its Exec is not UTF-8"
                                                                              : "it has no Exec");
  }
  const std::string line = fillFieldCodes(exec.get(), keys.get(), file);
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) return unreadable("Exec: " + takeMessage(error));
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);
  const GText path(string("Path"));
  return reads(std::move(arguments), home, path ? path.get() : "");
}

LoginStart readAsSystemd(std::string_view text, const fs::path& home) {
  // The keys it reads as strings, each at its first line; the switch, at its last.
  static const std::set<std::string> strings = {"Type", "Name", "Exec", "TryExec", "Path"};
  std::map<std::string, std::string> values;
  std::optional<bool> hidden;
  bool phase = false;
  bool inGroup = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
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
    } else if (key == "Hidden") {
      if (const auto parsed = parsedBoolean(value)) hidden = parsed;
    } else if (key == "X-GNOME-Autostart-Phase") {
      phase = true;
    }
  }
  if (hidden == true) {
    LoginStart off;
    off.outcome = LoginStart::Outcome::switchedOff;
    return off;
  }
  if (values["Type"] != "Application") return unreadable("its Type is not Application");
  if (phase) return unreadable("it names a startup phase, which only GNOME's session starts");
  if (values.contains("TryExec") && findProgram(values["TryExec"], home).empty()) {
    return unreadable("its TryExec program is not there");
  }
  const auto exec = values.find("Exec");
  if (exec == values.end()) return unreadable("it has no Exec");
  std::vector<std::string> argv;
  for (const std::string& raw : systemdWords(exec->second)) {
    const auto word = cUnescaped(raw);
    if (!word) return unreadable("Exec: a word holds an escape it cannot read");
    if (argv.empty()) {
      argv.push_back(*word);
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
  return reads(std::move(argv), home, values["Path"]);
}

}  // namespace murmelo::platform
