/*
 * Starts one autostart entry the way GLib and systemd would and boils each result down to a Seen
 * that can be compared and printed. A Sandbox lays out a throwaway home whose two shell scripts
 * note down their folder and arguments. On GLib's side the entry is really launched and the notes
 * are read back; on systemd's side the generated unit is parsed as text and just its condition is
 * run. The caller writes the entry file first. Old notes and units are cleared on the way, since
 * both stay in the sandbox from one entry to the next.
 */
#include "launchers.hpp"

#include <fmt/core.h>
#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace murmelo_autostart {

// A file that cannot be opened gives an empty string, not an error; said() and startedBySystemd()
// check that the file exists before they read it.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

const char* kindName(Seen::Kind kind) {
  switch (kind) {
    case Seen::Kind::off: return "switched off";
    case Seen::Kind::notHere: return "not on this desktop";
    case Seen::Kind::leftToSession: return "left to the session";
    case Seen::Kind::none: return "nothing";
    case Seen::Kind::app: return "the app";
    case Seen::Kind::other: return "another program";
  }
  return "?";
}

}  // namespace

std::string describe(const Seen& seen) {
  std::string text = kindName(seen.kind);
  if (seen.kind == Seen::Kind::app || seen.kind == Seen::Kind::other) {
    for (const std::string& argument : seen.arguments) text += " [" + shown(argument) + "]";
    text += seen.folder ? " in " + shown(seen.folder->string()) : " in a folder that cannot be told";
  }
  if (!seen.note.empty()) text += " (" + shown(seen.note) + ")";
  return text;
}

// Two absolute folders are compared with links and ".." resolved, even where the tail does not
// exist. Relative ones are compared as written, because resolving them would bring in this
// process's current folder.
bool sameFolder(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return true;
  if (a->is_relative() || b->is_relative()) return *a == *b;
  return fs::weakly_canonical(*a) == fs::weakly_canonical(*b);
}

bool agree(const Seen& read, const Seen& launched) {
  if (read.kind != launched.kind) return false;
  if (read.kind != Seen::Kind::app && read.kind != Seen::Kind::other) return true;
  return read.arguments == launched.arguments && sameFolder(read.folder, launched.folder);
}

// ---- the scratch home ----

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "murmelo-autostart-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
  root = pattern;
  home = root / "home";
  app = root / "bin/murmelo";
  other = root / "bin/other";
  config = root / "config";
  entry = config / "autostart/murmelo.desktop";
  units = root / "units";
  for (const fs::path& folder :
       {home / "rel", root / "bin", root / "my bin", root / "work", entry.parent_path(), root / "run"}) {
    fs::create_directories(folder);
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  for (const auto& [program, name] : {std::pair{app, "app"}, std::pair{other, "other"}}) {
    // Each script writes its physical folder on the first line, then each argument ended by a NUL,
    // so blanks, newlines and empty arguments survive. The file name is fixed in the script, so a
    // start through the link below also lands in said-app.
    writeFile(program,
              fmt::format("#!/bin/sh\n{{ pwd -P; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }} >'{}/said-{}'\n",
                          root.string(), name));
    fs::permissions(program, fs::perms(0755));
  }
  fs::create_symlink(app, root / "my bin/murmelo");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string Sandbox::withPaths(std::string text) const {
  for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root.string());
  return text;
}

Seen::Kind Sandbox::programKind(const fs::path& program) const {
  std::error_code ec;
  if (program.empty()) return Seen::Kind::none;
  // equivalent() compares the files themselves, so the link in "my bin" counts as the app; a
  // program that does not exist gives false and counts as another one.
  if (fs::equivalent(program, app, ec)) return Seen::Kind::app;
  return Seen::Kind::other;
}

std::optional<Seen> Sandbox::said() const {
  for (const auto& [name, kind] : {std::pair{"app", Seen::Kind::app}, std::pair{"other", Seen::Kind::other}}) {
    const fs::path file = root / (std::string("said-") + name);
    if (!fs::exists(file)) continue;
    const std::string text = readFile(file);
    Seen seen;
    seen.kind = kind;
    // For "/h\n--models\0m\0" the newline is at 2, so the arguments start at 3: the first runs to
    // the NUL at 11, the next from 12 to 13, and 14 is the end. Two NULs in a row give an empty
    // argument.
    const std::size_t line = text.find('\n');
    seen.folder = fs::path(text.substr(0, line));
    for (std::size_t at = line + 1; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      seen.arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return seen;
  }
  return std::nullopt;
}

void Sandbox::forgetSaid() const {
  fs::remove(root / "said-app");
  fs::remove(root / "said-other");
}

Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All pairs are stored before a pointer into them is taken: a growing vector moves its strings,
  // and short ones keep their bytes inside the string object.
  std::vector<std::string> pairs;
  for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
  std::vector<char*> env;
  for (std::string& pair : pairs) env.push_back(pair.data());
  env.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Ran ran;
  if (!g_spawn_sync(nullptr, args.data(), env.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err,
                    &status, &error)) {
    ran.err = error->message;
    g_error_free(error);
    return ran;
  }
  ran.err = err ? err : "";
  g_free(err);
  // A child ended by a signal gives -1, as does one that could not be started, so neither can pass
  // for an exit status.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// ---- GLib's launcher ----

// What GLib starts from the entry: GDesktopAppInfo loads it and starts it
// without files; the sessions built on it also pass over an entry whose
// X-GNOME-Autostart-enabled GLib does not read as true.
Seen startedByGLib(const Sandbox& box) {
  Seen seen;
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  const bool loaded = g_key_file_load_from_file(keys, box.entry.c_str(), G_KEY_FILE_NONE, &error);
  if (!loaded) {
    seen.note = error->message;
    g_error_free(error);
  }
  // A missing key means enabled. A value that GLib cannot read as a boolean comes back as FALSE
  // and so switches the entry off.
  const bool enabled = !loaded || !g_key_file_has_key(keys, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr) ||
                       g_key_file_get_boolean(keys, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr);
  g_key_file_unref(keys);
  GDesktopAppInfo* info = loaded ? g_desktop_app_info_new_from_filename(box.entry.c_str()) : nullptr;
  if (!info) {
    if (seen.note.empty()) seen.note = "not loaded";
    return seen;
  }
  if (g_desktop_app_info_get_is_hidden(info) || !enabled) {
    seen.kind = Seen::Kind::off;
  } else if (!g_desktop_app_info_get_show_in(info, nullptr)) {
    seen.kind = Seen::Kind::notHere;
  } else {
    box.forgetSaid();
    GPid pid = 0;
    const auto gotPid = [](GDesktopAppInfo*, GPid started, gpointer data) { *static_cast<GPid*>(data) = started; };
    // With G_SPAWN_DO_NOT_REAP_CHILD the program stays this process's child, so waitpid() can hold
    // on until the script has written its notes; said() would otherwise race with it. error is
    // still null here, as info exists only after a load that worked.
    if (g_desktop_app_info_launch_uris_as_manager(info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                  gotPid, &pid, &error)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      g_spawn_close_pid(pid);
      if (auto said = box.said()) {
        seen = *said;
      } else {
        seen.note = "started, but by no program of the scratch home";
      }
    } else {
      seen.note = error->message;
      g_error_free(error);
    }
  }
  g_object_unref(info);
  return seen;
}

// ---- systemd's generator ----

namespace {

// The words of a unit's command line: blanks part them, quotes group, a
// backslash escapes C-style, %% is a percent sign.
std::vector<std::string> unitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that "" yields an empty word while a run of blanks yields
  // none.
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Escapes come before the quote checks, so \" inside quotes does not close them. A lone
    // backslash at the end of the line is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      inWord = true;
      static const std::map<char, char> simple = {{'a', '\a'},  {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                  {'r', '\r'},  {'t', '\t'}, {'v', '\v'}, {'s', ' '},
                                                  {'\\', '\\'}, {'"', '"'},  {'\'', '\''}};
      if (const auto found = simple.find(next); found != simple.end()) {
        word += found->second;
      } else if (next == 'x' && i + 2 < line.size()) {
        // For \x41, i stands on the x: the digits 41 give 65, an A, and moving on by 2 leaves i on
        // the last digit for the loop to step past.
        word += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else if (next >= '0' && next <= '7' && i + 2 < line.size()) {
        word += static_cast<char>(std::stoi(std::string(line.substr(i, 3)), nullptr, 8));
        i += 2;
      } else {
        word += next;
      }
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else {
      word += c;
      if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::optional<std::string> unitValue(const std::string& unit, std::string_view key) {
  // The newline in front and the = behind pin the whole key, so ExecStart does not match
  // ExecStartPre. The first match counts.
  const std::string start = "\n" + std::string(key) + "=";
  const auto at = unit.find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + start.size();
  return unit.substr(from, unit.find('\n', from) - from);
}

}  // namespace

// What the generator makes a unit start, and where; whether that unit's
// condition lets it start on `desktop`.
Seen startedBySystemd(const Sandbox& box, const std::map<std::string, std::string>& environment) {
  Seen seen;
  fs::remove_all(box.units);
  fs::create_directories(box.units);
  auto env = environment;
  env["XDG_CONFIG_HOME"] = box.config.string();
  // The sandbox does not make this folder, so no system-wide autostart entries come in.
  env["XDG_CONFIG_DIRS"] = (box.root / "none").string();
  env["SYSTEMD_LOG_LEVEL"] = "debug";
  // The generator takes three output folders; one folder for all means one place to look. Its
  // debug messages explain a missing unit below.
  const Ran generated = run({kGenerator, box.units.string(), box.units.string(), box.units.string()}, env);
  const fs::path file = box.units / "app-murmelo@autostart.service";
  if (!fs::exists(file)) {
    const std::string& said = generated.err;
    if (said.find("Failed to parse") != std::string::npos) {
      seen.note = "it cannot parse the file";
    } else if (said.find("entry is hidden") != std::string::npos) {
      seen.kind = Seen::Kind::off;
    } else if (said.find("startup phases are not supported") != std::string::npos ||
               said.find("marked as skipped") != std::string::npos) {
      seen.kind = Seen::Kind::leftToSession;
    } else {
      const auto at = said.find("not generating unit, ");
      seen.note = at == std::string::npos ? "no unit" : said.substr(at + 21, said.find('\n', at) - at - 21);
    }
    return seen;
  }
  // The added newline lets unitValue() find a key on the first line too.
  const std::string unit = "\n" + readFile(file);
  if (const auto condition = unitValue(unit, "ExecCondition")) {
    std::vector<std::string> words = unitWords(*condition);
    // The condition runs in the caller's environment, without the folders set for the generator,
    // since it is to judge the desktop named there. A condition that cannot be run has status -1
    // and also counts as not here.
    if (run(words, environment).status != 0) {
      seen.kind = Seen::Kind::notHere;
      return seen;
    }
  }
  std::string start = unitValue(unit, "ExecStart").value_or("");
  // The ":" turns off variable expansion in systemd and is no part of the program's path.
  if (start.starts_with(":")) start.erase(0, 1);
  const std::vector<std::string> words = unitWords(start);
  if (words.empty()) {
    seen.note = "a unit that starts nothing";
    return seen;
  }
  seen.kind = box.programKind(words.front());
  seen.arguments.assign(words.begin() + 1, words.end());
  // Where systemd starts it: "~" the home folder, a relative folder is
  // passed over (the home folder then), a missing one is no failure.
  seen.folder = box.home;
  if (auto folder = unitValue(unit, "WorkingDirectory")) {
    if (folder->starts_with("-")) folder->erase(0, 1);
    const std::vector<std::string> parts = unitWords(*folder);
    const std::string path = parts.empty() ? "" : parts.front();
    std::error_code ec;
    if (path != "~" && fs::path(path).is_absolute()) {
      // An absolute folder that does not exist leaves the place untold, which sameFolder() accepts
      // against any other.
      seen.folder = fs::is_directory(path, ec) ? std::optional<fs::path>(path) : std::nullopt;
    }
  }
  return seen;
}

}  // namespace murmelo_autostart
