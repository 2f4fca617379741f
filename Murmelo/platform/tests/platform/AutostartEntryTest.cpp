// The autostart entry read as the launchers read it at login: a table of
// entries with what GLib and systemd's autostart generator start from each,
// checked against GLib itself (GDesktopAppInfo starting a program that
// writes down its arguments and its folder) and against the generator where
// it is installed (its unit, with the unit's condition checked on the
// desktop); and the Exec line the app writes, read back alike by both.
// (murmelo-autostart sweep compares many generated entries the same way.)
#include "murmelo/platform/app/AutostartEntry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murmelo/platform/app/XdgLoginItem.hpp"

using namespace murmelo::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
// The desktop the entries are read on.
constexpr const char* kDesktop = "XFCE";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "[a][b]" for the arguments after the program ("no arguments" for none),
// then " in FOLDER" when it does not start in the home folder; "off" for an
// entry switched off, "elsewhere" for one kept off this desktop, "session"
// for one left to the desktop's session, "none" for one that starts nothing.
std::string shown(const std::vector<std::string>& arguments, const fs::path& folder = {}, const fs::path& home = {}) {
  std::string text = arguments.empty() ? "no arguments" : "";
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  if (folder != home) text += " in " + (folder.empty() ? std::string("?") : folder.string());
  return text;
}

std::string shown(const LoginStart& start, const fs::path& home) {
  switch (start.outcome) {
    case LoginStart::Outcome::switchedOff: return "off";
    case LoginStart::Outcome::notOnThisDesktop: return "elsewhere";
    case LoginStart::Outcome::leftToTheSession: return "session";
    case LoginStart::Outcome::unreadable: return "none";
    case LoginStart::Outcome::reads: break;
  }
  if (start.program.empty()) return "none";
  return shown(std::vector<std::string>(start.argv.begin() + 1, start.argv.end()), start.folder, home);
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  AutostartEntryTest()
      : folder_(fs::temp_directory_path() / ("murmelo-autostart-" + std::to_string(::getpid()))),
        program_(folder_ / "bin" / "say args"),
        home_(folder_ / "home") {
    fs::remove_all(folder_);
    fs::create_directories(program_.parent_path());
    fs::create_directories(home_ / "rel");
    // Writes its folder, then its arguments, each ended by a NUL, beside itself.
    std::ofstream(program_) << "#!/bin/sh\n{ pwd -P; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >\"$0.said\"\n";
    fs::permissions(program_, fs::perms(0755));
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop) desktop_ = desktop;
    ::setenv("XDG_CURRENT_DESKTOP", kDesktop, 1);
  }
  ~AutostartEntryTest() override {
    if (desktop_) {
      ::setenv("XDG_CURRENT_DESKTOP", desktop_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    fs::remove_all(folder_);
  }

  // What GLib starts from `text`: GDesktopAppInfo loads it and starts it
  // without files from the home folder, where a session starts (GNOME's
  // session also passes over an entry whose X-GNOME-Autostart-enabled is
  // there and not true).
  std::string startedByGLib(const std::string& text) const {
    GKeyFile* keys = g_key_file_new();
    std::string result = "none";
    if (g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
      const bool disabled = g_key_file_has_key(keys, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr) &&
                            !g_key_file_get_boolean(keys, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr);
      if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys)) {
        if (g_desktop_app_info_get_is_hidden(info) || disabled) {
          result = "off";
        } else if (!g_desktop_app_info_get_show_in(info, kDesktop)) {
          result = "elsewhere";
        } else {
          fs::remove(program_.string() + ".said");
          const fs::path was = fs::current_path();
          fs::current_path(home_);
          GPid pid = 0;
          const auto gotPid = [](GDesktopAppInfo*, GPid started, gpointer data) {
            *static_cast<GPid*>(data) = started;
          };
          if (g_desktop_app_info_launch_uris_as_manager(info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                        nullptr, gotPid, &pid, nullptr)) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            g_spawn_close_pid(pid);
            std::vector<std::string> arguments;
            const std::string said = readFile(program_.string() + ".said");
            const std::size_t line = said.find('\n');
            for (std::size_t at = line + 1; at < said.size();) {
              const std::size_t end = said.find('\0', at);
              arguments.push_back(said.substr(at, end - at));
              at = end + 1;
            }
            result = shown(arguments, said.substr(0, line), home_);
          }
          fs::current_path(was);
        }
        g_object_unref(info);
      }
    }
    g_key_file_unref(keys);
    return result;
  }

  // What systemd's generator makes a unit to start, as arguments and folder;
  // "elsewhere" when the unit's condition keeps it off the desktop, none when
  // it makes no unit.
  std::optional<std::string> startedBySystemd(const std::string& text) const {
    const fs::path config = folder_ / "generator-config";
    const fs::path units = folder_ / "generator-units";
    fs::remove_all(config);
    fs::remove_all(units);
    fs::create_directories(config / "autostart");
    fs::create_directories(units);
    std::ofstream(config / "autostart" / "murmelo.desktop", std::ios::binary) << text;
    const std::string command = "HOME='" + home_.string() + "' XDG_CONFIG_HOME='" + config.string() +
                                "' XDG_CONFIG_DIRS='" + (folder_ / "none").string() + "' " + kGenerator + " '" +
                                units.string() + "' '" + units.string() + "' '" + units.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string unit = readFile(units / "app-murmelo@autostart.service");
    const auto value = [&](const std::string& key) -> std::optional<std::string> {
      const auto at = unit.find("\n" + key + "=");
      if (at == std::string::npos) return std::nullopt;
      const auto from = at + key.size() + 2;
      return unit.substr(from, unit.find('\n', from) - from);
    };
    const auto start = value("ExecStart");
    if (!start) return std::nullopt;
    if (const auto condition = value("ExecCondition")) {
      if (std::system(("XDG_CURRENT_DESKTOP=" + std::string(kDesktop) + " " + *condition).c_str()) != 0) {
        return "elsewhere";
      }
    }
    // A working folder that is neither "~" nor absolute is passed over.
    fs::path folder = home_;
    if (const auto path = value("WorkingDirectory"); path && path->size() > 1 && (*path)[1] == '/') {
      folder = path->substr(1);
    }
    std::vector<std::string> words = unitWords(start->substr(1));
    words.erase(words.begin());
    return shown(words, folder, home_);
  }

  // The words of a unit's command line after the program: blanks part them,
  // double quotes group, a backslash escapes C-style, %% is a percent sign.
  static std::vector<std::string> unitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        word += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        inWord = true;
      } else if (c == '"') {
        quoted = !quoted;
        inWord = true;
      } else if (c == ' ' && !quoted) {
        if (inWord) words.push_back(std::exchange(word, {}));
        inWord = false;
      } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        word += line[++i];
        inWord = true;
      } else {
        word += c;
        inWord = true;
      }
    }
    if (inWord) words.push_back(word);
    return words;
  }

  fs::path folder_;
  fs::path program_;  // with a blank in its name: quoted in every Exec
  fs::path home_;     // with a folder "rel"
  std::optional<std::string> desktop_;
};

// The entries as a person may write them: each launcher's reading is what
// the table says, and what GLib and the generator do.
TEST_F(AutostartEntryTest, ReadAsGLibAndSystemdRead) {
  const std::string home = home_.string();
  const std::string P = "\"" + program_.string() + "\"";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=My Name\n";
  struct Case {
    const char* name;
    std::string text;
    std::string glib;
    std::string systemd;
  };
  const Case cases[] = {
      {"single quotes", entry + "Exec=" + P + " --models '/home/me/My Models'\n", "[--models][/home/me/My Models]",
       "[--models][/home/me/My Models]"},
      {"a blank escaped in the line, unknown to the key file", entry + "Exec=" + P + " --models /home/me/My\\ Models\n",
       "[--models][/home/me/My Models]", "none"},
      {"a blank escaped in the line, the backslash escaped for the key file",
       entry + "Exec=" + P + " --models /home/me/My\\\\ Models\n", "[--models][/home/me/My Models]",
       "[--models][/home/me/My Models]"},
      {"a quote escaped outside quotes", entry + "Exec=" + P + " --models \\\"quoted\\\"\n", "[--models][\"quoted\"]",
       "none"},
      {"a quote escaped inside quotes", entry + "Exec=" + P + " \"a \\\\\" b\"\n", "[a \" b]", "[a \" b]"},
      {"a backslash before a letter inside double quotes", entry + "Exec=" + P + " \"a \\\\n b\"\n", "[a \\n b]",
       "[a n b]"},
      {"a backslash inside single quotes", entry + "Exec=" + P + " 'a \\\\n b'\n", "[a \\n b]", "[a n b]"},
      {"a quote left open", entry + "Exec=" + P + " --models \"/srv/my models\n", "none", "[--models][/srv/my models]"},
      {"a tilde", entry + "Exec=" + P + " --models ~/models\n", "[--models][~/models]",
       "[--models][" + home + "/models]"},
      {"a hash", entry + "Exec=" + P + " a#b #comment\n", "[a#b]", "[a#b][#comment]"},
      {"field codes and percent signs", entry + "Exec=" + P + " %U --models 50%% /x%U\n", "[--models][50%][/x]",
       "[--models][50%][/x%U]"},
      {"the name's field code", entry + "Exec=" + P + " %c\n", "[My Name]", "no arguments"},
      {"an option with =", entry + "Exec=" + P + " --models=/srv/x\n", "[--models=/srv/x]", "[--models=/srv/x]"},
      {"a blank as the key file's escape", entry + "Exec=" + P + " a\\sb\n", "[a][b]", "[a][b]"},
      {"empty arguments", entry + "Exec=" + P + " --models \"\" ''\n", "[--models][][]", "[--models][][]"},
      {"two Exec lines", entry + "Exec=" + P + " first\nExec=" + P + " last\n", "[last]", "[first]"},
      {"Hidden", entry + "Exec=" + P + "\nHidden=true\n", "off", "off"},
      {"Hidden in capitals", entry + "Exec=" + P + "\nHidden=True\n", "no arguments", "off"},
      {"Hidden as 1", entry + "Exec=" + P + "\nHidden=1\n", "off", "off"},
      {"not enabled for GNOME", entry + "Exec=" + P + "\nX-GNOME-Autostart-enabled=false\n", "off", "no arguments"},
      {"no Type", "[Desktop Entry]\nName=M\nExec=" + P + "\n", "none", "none"},
      {"a line that is no key", entry + "Exec=" + P + " a\njust words\n", "none", "[a]"},
      {"another group first", "[Other]\nA=b\n" + entry + "Exec=" + P + " a\n", "none", "[a]"},
      {"a Unicode escape", entry + "Exec=" + P + " caf\\\\\\\\u00e9\n", "[caf\\u00e9]", "[caf\u00e9]"},
      {"a program that is not there", entry + "Exec=/nonexistent/murmelo --models /x\n", "none", "none"},
      {"no Exec", entry, "none", "none"},
      // Switched off, or kept off this desktop (XFCE).
      {"not enabled for GNOME, in capitals", entry + "Exec=" + P + "\nX-GNOME-Autostart-enabled=False\n", "off",
       "no arguments"},
      {"enabled for GNOME", entry + "Exec=" + P + "\nX-GNOME-Autostart-enabled=true\n", "no arguments", "no arguments"},
      {"Hidden that is no boolean", entry + "Exec=" + P + "\nHidden=maybe\n", "no arguments", "none"},
      {"only on another desktop", entry + "Exec=" + P + "\nOnlyShowIn=GNOME;KDE;\n", "elsewhere", "elsewhere"},
      {"only on this desktop", entry + "Exec=" + P + "\nOnlyShowIn=GNOME;XFCE;\n", "no arguments", "no arguments"},
      {"not on this desktop", entry + "Exec=" + P + "\nNotShowIn=XFCE;\n", "elsewhere", "elsewhere"},
      {"left to GNOME's session", entry + "Exec=" + P + "\nX-GNOME-Autostart-Phase=Applications\n", "no arguments",
       "session"},
      {"skipped by the generator", entry + "Exec=" + P + "\nX-systemd-skip=true\n", "no arguments", "session"},
      // Percent signs at the end: the field code's "%" takes the quote with it.
      {"a percent sign at the end", entry + "Exec=" + P + " --models /x%\n", "[--models][/x%]", "[--models][/x%]"},
      {"a percent sign before a closing quote", entry + "Exec=" + P + " --models '/x%'\n", "none", "[--models][/x%]"},
      // How the file is written.
      {"an Exec that is not UTF-8", entry + "Exec=" + P + " --models /caf\xe9\n", "none", "none"},
      {"another line that is not UTF-8", entry + "Exec=" + P + " a\nComment=caf\xe9\n", "[a]", "none"},
      {"a byte-order mark", "\xEF\xBB\xBF" + entry + "Exec=" + P + " a\n", "none", "[a]"},
      {"CR LF line ends", "[Desktop Entry]\r\nType=Application\r\nName=M\r\nExec=" + P + " a\r\n", "[a]", "[a]"},
      {"a continued line", entry + "Exec=" + P + " --models \\\n  '/srv/my models'\n", "none",
       "[--models][/srv/my models]"},
      {"a group without its closing bracket", "[Desktop Entry\nType=Application\nExec=" + P + "\n", "none", "none"},
      {"an empty TryExec", entry + "Exec=" + P + " a\nTryExec=\n", "[a]", "none"},
      // Where it starts: GLib from the session's folder, the home folder.
      {"an absolute Path", entry + "Exec=" + P + " a\nPath=" + folder_.string() + "\n", "[a] in " + folder_.string(),
       "[a] in " + folder_.string()},
      {"a relative Path", entry + "Exec=" + P + " a\nPath=rel\n", "[a] in " + home + "/rel", "[a]"},
      {"a Path that is not there", entry + "Exec=" + P + " a\nPath=/nonexistent\n", "none", "[a] in ?"},
  };
  const bool generator = ::access(kGenerator, X_OK) == 0;
  if (!generator)
    std::printf("[ NOTE     ] %s is not installed: systemd's readings are checked by the table only\n", kGenerator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / "murmelo.desktop";
    const LoginStart glib = readAsGLib(c.text, file, home_);
    const LoginStart systemd = readAsSystemd(c.text, home_);
    EXPECT_EQ(shown(glib, home_), c.glib);
    EXPECT_EQ(shown(systemd, home_), c.systemd);
    EXPECT_EQ(startedByGLib(c.text), c.glib);
    if (generator) {
      // Switched off or left to the session, it makes no unit; one whose
      // folder is not there starts, wherever systemd then starts it.
      const std::string unit = startedBySystemd(c.text).value_or("none");
      const std::string expected = c.systemd == "off" || c.systemd == "session" ? "none" : c.systemd;
      EXPECT_EQ(unit,
                expected.ends_with(" in ?") ? expected.substr(0, expected.size() - 5) + " in /nonexistent" : expected);
    }
  }
}

// What the app writes for its own start is read back to the same arguments
// by both (and started so by GLib and the generator), but for a backslash in an argument: the generator reads the
// line's escapes twice, so no line gives both launchers a backslash, and it
// refuses the entry or reads another folder ("\s" a blank).
TEST_F(AutostartEntryTest, TheAppsOwnExecIsReadBackAlikeByBoth) {
  const struct {
    std::vector<std::string> arguments;
    const char* exec;  // after the program
    bool systemdAlike;
  } cases[] = {
      {{}, "", true},
      {{"--models", "/m/v3"}, " --models /m/v3", true},
      // Inside quotes ", `, $ and \ take a backslash; the string value then doubles every backslash.
      {{"--models", "/a b/$x\"y`z"}, R"( --models "/a b/\\$x\\"y\\`z")", true},
      {{"--models", "/models/50%"}, " --models /models/50%%", true},
      {{"--models", "/it's"}, R"( --models "/it's")", true},
      {{"--models", "/line\nbreak"}, R"( --models "/line\nbreak")", true},
      {{"--models", "/#not a comment"}, R"( --models "/#not a comment")", true},
      {{"--models", ""}, R"( --models "")", true},
      {{"--models", "/back\\slash"}, R"( --models "/back\\\\slash")", false},
      {{"--models", "/back\\zz"}, R"( --models "/back\\\\zz")", false},
  };
  const char* home = std::getenv("HOME");
  for (const auto& c : cases) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string exec = desktopExecValue(argv);
    SCOPED_TRACE(exec);
    EXPECT_EQ(exec, "\"" + program_.string() + "\"" + c.exec);
    const std::string text = "[Desktop Entry]\nType=Application\nName=Murmelo\nExec=" + exec + "\n";
    EXPECT_EQ(readAsGLib(text, folder_ / "murmelo.desktop", home ? home : "").argv, argv);
    EXPECT_EQ(readAsSystemd(text, home ? home : "").argv == argv, c.systemdAlike);
    EXPECT_EQ(startedByGLib(text), shown(c.arguments));
    if (::access(kGenerator, X_OK) == 0) {
      EXPECT_EQ(startedBySystemd(text) == shown(c.arguments), c.systemdAlike);
    }
  }
}

}  // namespace
