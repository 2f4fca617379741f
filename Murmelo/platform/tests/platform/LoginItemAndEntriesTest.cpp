// The autostart entry (written with the program's arguments and following
// them while it is as the app wrote it, then the person's once changed:
// never made again once removed, kept when switched off, kept as it is when
// it was there first; failures only logged), the desktop entries
// that name applications, and the default applications of the mimeapps.list
// files that tell file managers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "murmelo/platform/x11/DefaultApplications.hpp"
#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "support/BoundedChild.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedUmask.hpp"

using namespace murmelo::platform;
namespace fs = std::filesystem;

namespace {

class Folder {
 public:
  Folder()
      : path_(fs::temp_directory_path() / ("murmelo-platform-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

using vocalith::testsupport::exitStatusInChild;

}  // namespace

// The app's own folders under a temporary XDG_CONFIG_HOME: the settings
// file and the autostart entry where a start of the program finds them.
class LoginItemTest : public ::testing::Test {
 protected:
  LoginItemTest() {
    const char* was = std::getenv("XDG_CONFIG_HOME");
    if (was) saved_ = was;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  ~LoginItemTest() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // One start of the program, with its own view of the settings file.
  void start(std::vector<std::string> arguments = {}, fs::path program = "/usr/bin/murmelo") {
    murmelo::FileUserDefaults defaults;
    XdgLoginItem item(defaults, {program, std::move(arguments), std::nullopt, menu_});
    EXPECT_EQ(item.entryPath(), entry);
    item.registerMainApplication();
  }
  bool remembered() const {
    return murmelo::FileUserDefaults().boolValue(murmelo::defaults_keys::kLoginItemRegistered);
  }

  Folder folder_;
  std::optional<std::string> saved_;
  const fs::path entry = folder_ / "config/autostart/murmelo.desktop";
  // The applications menu's folders: the home's, then the system's.
  const std::vector<fs::path> menu_ = {folder_ / "home/applications", folder_ / "system/applications"};
};

TEST_F(LoginItemTest, WrittenWithTheArgumentsAtTheFirstStart) {
  start({"--models", "/home/ana/My Models/parakeet-tdt-0.6b-v3"}, "/opt/Murmelo App/bin/murmelo");
  const std::string text = read(entry);
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Murmelo\n"));
  EXPECT_THAT(text,
              ::testing::HasSubstr(
                  "\nExec=\"/opt/Murmelo App/bin/murmelo\" --models \"/home/ana/My Models/parakeet-tdt-0.6b-v3\"\n"));
  EXPECT_TRUE(remembered());
  // Nothing left behind by the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

// A first start without a models folder, then starts with one: the entry
// the app wrote follows each start's arguments while the person leaves it
// as it was written; once they change it in any way (or it was theirs
// from the start, or a version that kept no record of its text wrote it),
// it stays as they keep it, byte for byte, also at every later start.
TEST_F(LoginItemTest, TheAppsOwnEntryFollowsEachStartUntilThePersonChangesIt) {
  const std::vector<std::string> models = {"--models", "/home/ana/models/parakeet-tdt-0.6b-v3"};
  const auto entryFor = [this](std::vector<std::string> arguments) {
    murmelo::FileUserDefaults defaults;
    return XdgLoginItem(defaults, {"/usr/bin/murmelo", std::move(arguments), std::nullopt, menu_}).entryText();
  };
  const std::string written = entryFor({});
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = read(entry);
    text.replace(text.find(from), from.size(), to);
    write(entry, text);
  };
  const fs::path dotfile = folder_ / "dotfiles/murmelo.desktop";
  struct Case {
    const char* name;
    std::function<void()> beforeFirstStart;
    std::function<void()> afterFirstStart;
    bool follows;
  };
  const std::vector<Case> cases = {
      {"left as the app wrote it", [] {}, [] {}, true},
      {"a line added", [] {}, [&] { write(entry, written + "X-Note=mine\n"); }, false},
      {"its Exec edited", [] {}, [&] { replace("Exec=/usr/bin/murmelo", "Exec=/usr/bin/murmelo --mine"); }, false},
      {"cut short", [] {}, [&] { write(entry, written.substr(0, written.size() - 1)); }, false},
      {"switched off (Hidden)", [] {}, [&] { write(entry, written + "Hidden=true\n"); }, false},
      {"switched off (GNOME)", [] {},
       [&] { replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"); }, false},
      {"removed", [] {}, [&] { fs::remove(entry); }, false},
      {"a link to the same text in its place", [] {},
       [&] {
         write(dotfile, written);
         fs::remove(entry);
         fs::create_symlink(dotfile, entry);
       },
       false},
      {"a pipe in its place", [] {},
       [&] {
         fs::remove(entry);
         ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
       },
       false},
      {"there before the first start, as the app would write it", [&] { write(entry, written); }, [] {}, false},
      {"written by a version that kept no record", [] {},
       [] { murmelo::FileUserDefaults().remove(murmelo::defaults_keys::kLoginItemWritten); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "config");
    fs::remove_all(folder_ / "dotfiles");
    c.beforeFirstStart();
    start();
    c.afterFirstStart();
    const fs::file_type type = fs::symlink_status(entry).type();
    const std::string theirs = type == fs::file_type::regular || type == fs::file_type::symlink ? read(entry) : "";
    for (const auto& arguments : std::vector<std::vector<std::string>>{models, {}, models}) {
      start(arguments);
      if (c.follows) {
        EXPECT_EQ(read(entry), entryFor(arguments));
        EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
      } else {
        EXPECT_EQ(fs::symlink_status(entry).type(), type);
        if (type == fs::file_type::regular || type == fs::file_type::symlink) {
          EXPECT_EQ(read(entry), theirs);
        }
      }
      EXPECT_TRUE(remembered());
    }
  }
}

// A start from the build folder names the program the applications menu
// starts once the app is installed (by the menu entry the install writes), so
// that the build folder can go without leaving a login entry that starts
// nothing. A menu entry that does not start an installed Murmelo alone
// leaves the entry naming the program of the start.
TEST_F(LoginItemTest, TheEntryNamesTheProgramTheMenuStarts) {
  const fs::path build = folder_ / "repository/build/bin/murmelo";
  const fs::path installed = folder_ / "prefix/bin/murmelo";
  const fs::path ownInstall = folder_ / "home/.local/bin/murmelo";
  const fs::path notRunnable = folder_ / "unready/bin/murmelo";
  for (const fs::path& program : {build, installed, ownInstall, notRunnable}) {
    write(program, "#!/bin/sh\n");
    fs::permissions(program, program == notRunnable ? fs::perms(0644) : fs::perms(0755));
  }
  // The menu entry as `cmake --install --prefix` writes it.
  const auto installedEntry = [](const fs::path& program) {
    std::string text = read(fs::path(MURMELO_SOURCE_DIR) / "Murmelo/ui/app/murmelo.desktop.in");
    const std::string placeholder = "@MURMELO_EXEC_PROGRAM@";
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
      text.replace(at, placeholder.size(), "\"" + program.string() + "\"");
    }
    return text;
  };
  const std::string models = " --models /m/v3\n";

  start({"--models", "/m/v3"}, build);
  EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=" + build.string() + models)) << "not installed yet";
  write(menu_[1] / "murmelo.desktop", installedEntry(installed));
  start({"--models", "/m/v3"}, build);
  EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=" + installed.string() + models));
  fs::remove_all(folder_ / "repository");
  start({"--models", "/m/v3"}, installed);
  EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=" + installed.string() + models));

  const std::string group = "[Desktop Entry]\nType=Application\nName=Murmelo\n";
  const struct {
    const char* name;
    std::string home;  // the home's menu entry; the system's is the installed one
    fs::path named;
  } cases[] = {
      {"none in the home", "", installed},
      {"the home's own install, first", installedEntry(ownInstall), ownInstall},
      {"a wrapper", group + "Exec=env LANG=C " + installed.string() + "\n", build},
      {"with an option", group + "Exec=" + installed.string() + " --models /other\n", build},
      {"another program", group + "Exec=/bin/true\n", build},
      {"a program that is not there", group + "Exec=" + (folder_ / "gone/bin/murmelo").string() + "\n", build},
      {"a program that cannot run", group + "Exec=" + notRunnable.string() + "\n", build},
      {"hidden: none in the menu", group + "Exec=" + installed.string() + "\nHidden=true\n", build},
      {"not an entry", "#!/bin/sh\n", build},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(menu_[0]);
    if (!c.home.empty()) write(menu_[0] / "murmelo.desktop", c.home);
    EXPECT_EQ(loginProgram(menu_, build), c.named);
  }
}

// An entry that cannot be brought up to date stays as it was and is still
// the app's own: the next start that can write it does.
TEST_F(LoginItemTest, AnEntryThatCannotFollowIsLeftAsItWasAndFollowsLater) {
  start();
  const std::string written = read(entry);
  vocalith::testsupport::LogCapture log;
  // A folder where the new text would be written first: no file can be made
  // there, whoever runs the test (root included).
  const fs::path obstacle = entry.string() + ".tmp-" + std::to_string(::getpid());
  fs::create_directories(obstacle);
  start({"--models", "/m/v3"});
  EXPECT_EQ(read(entry), written);
  EXPECT_THAT(log.messages("loginitem"), ::testing::ElementsAre(::testing::StartsWith("login item left as it was: ")));
  fs::remove(obstacle);
  start({"--models", "/m/v3"});
  EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=/usr/bin/murmelo --models /m/v3\n"));
}

// A models folder that GLib and systemd's generator cannot both read back
// from the Exec line (GLib reads no line that is not UTF-8; the generator
// reads a backslash as an escape once more) is left out of the app's entry,
// which a login then starts with the default folder, and that is said. The
// entry follows the next start whose folder they read.
TEST_F(LoginItemTest, AFolderTheLaunchersCannotReadBackIsLeftOutOfTheEntryAndSaid) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--models", "/srv/caf\xe9"}, std::vector<std::string>{"--models=/srv/caf\xe9"},
        std::vector<std::string>{"--models", "/srv/back\\slash"}}) {
    SCOPED_TRACE(arguments.back());
    fs::remove_all(folder_ / "config");
    vocalith::testsupport::LogCapture log;
    start(arguments);
    EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=/usr/bin/murmelo\n"));
    // The log writes a byte that is not UTF-8 as U+FFFD.
    EXPECT_THAT(log.messages("loginitem"),
                ::testing::Contains(
                    ::testing::AllOf(::testing::StartsWith("the models folder /srv/"),
                                     ::testing::HasSubstr(" is left out of the login item: its name "),
                                     ::testing::EndsWith("a login starts Murmelo with its default models folder"))));
    start({"--models", "/srv/models"});
    EXPECT_THAT(read(entry), ::testing::HasSubstr("\nExec=/usr/bin/murmelo --models /srv/models\n"));
  }
}

TEST_F(LoginItemTest, AnEntryThereBeforeTheFirstStartIsThePersonsAndKept) {
  struct Case {
    const char* name;
    std::string entry;
  };
  const std::string old = "[Desktop Entry]\nType=Application\nName=Murmelo\nExec=/old/place/murmelo\n";
  const Case cases[] = {
      {"their own arguments", "[Desktop Entry]\nType=Application\nName=Dictation\nExec=murmelo --models /my/models\n"},
      {"hidden", old + "Hidden=true\n"},
      {"hidden, in another case and spacing", old + "Hidden = True \n"},
      {"not enabled", old + "X-GNOME-Autostart-enabled=false\n"},
      {"enabled, as the app would write it", old + "X-GNOME-Autostart-enabled=true\n"},
      {"no desktop entry at all", "just some text\r\nwithout a group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "config");
    write(entry, c.entry);
    start({"--models", "/models"});
    EXPECT_EQ(read(entry), c.entry);
    EXPECT_TRUE(remembered());
    // Switched on again by the person, it is still theirs.
    write(entry, old);
    start();
    EXPECT_EQ(read(entry), old);
  }
}

// Such an entry is the person's too: kept as it is, and the start goes on
// at once, neither held up in the open nor reading without end.
TEST_F(LoginItemTest, AnEntryThatCannotBeReadIsKeptAndNeitherHoldsUpNorRunsOnTheStart) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const fs::path elsewhere = folder_ / "elsewhere";
  const std::vector<Case> cases = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
      {"a link to a pipe",
       [&] {
         ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
         fs::create_symlink(elsewhere / "pipe", entry);
       }},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", entry); }},
      {"a file over 1 MiB",
       [&] {
         write(entry, "[Desktop Entry]\nExec=/usr/bin/murmelo\n");
         fs::resize_file(entry, (std::uintmax_t{1} << 20) + 1);  // sparse: takes no disk
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "config");
    fs::remove_all(elsewhere);
    fs::create_directories(entry.parent_path());
    fs::create_directories(elsewhere);
    c.make();
    const auto before = fs::symlink_status(entry).type();
    vocalith::testsupport::LogCapture log;
    EXPECT_EQ(exitStatusInChild(
                  [&] {
                    start();
                    return 0;
                  },
                  std::chrono::seconds(10)),
              0);
    EXPECT_EQ(fs::symlink_status(entry).type(), before);
    EXPECT_TRUE(remembered());
    // The child's lines: the capture's own folder holds only this case's.
    std::vector<std::string> lines;
    for (const unilog::Entry& e : unilog::readAllEntries()) {
      if (e.category == "loginitem") lines.push_back(e.message);
    }
    EXPECT_THAT(lines, ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr("cannot be read ("),
                                                               ::testing::HasSubstr("left as it is"))));
  }
}

// The glossary command starts the app with the options of the autostart
// entry, as a login would. The app's own entry, written for a models folder
// however it has to be quoted, gives them back, and a start with them leaves
// it byte for byte (a bare start, the command's old way, wrote it anew
// without them). An entry the person made or edited gives its models folder
// as the launchers read the Exec line, but only when its program is the app;
// a switched-off entry, another program's, or one that names no models
// folder gives none. Where the launchers read the line differently, or it
// cannot be read at all, or --models names no folder, the start cannot be
// told, and that is said instead.
TEST_F(LoginItemTest, AStartTakesTheEntrysOptionsWhenItsProgramIsTheApp) {
  // The app, a link to it, and another program of the same name.
  const fs::path app = folder_ / "bin/murmelo";
  const fs::path other = folder_ / "other/murmelo";
  for (const fs::path& program : {app, other}) {
    write(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
  }
  fs::create_directories(folder_ / "links");
  fs::create_symlink(app, folder_ / "links/murmelo");
  const auto options = [&] { return autostartAppOptions(std::nullopt, app); };

  const std::string models = "/home/ana/My \"Models\" at 50% $HOME`s/parakeet-tdt-0.6b-v3";
  start({"--models", models}, app);
  const std::string written = read(entry);
  ASSERT_EQ(options().arguments, (std::vector<std::string>{"--models", models}));
  ASSERT_EQ(options().problem, std::nullopt);
  start(options().arguments, app);
  EXPECT_EQ(read(entry), written);
  start({}, app);
  EXPECT_EQ(options().arguments, std::vector<std::string>{});

  const char* savedPath = std::getenv("PATH");
  const std::string path = savedPath ? savedPath : "";
  ::setenv("PATH", ((folder_ / "bin").string() + ":" + path).c_str(), 1);
  const char* homeWas = std::getenv("HOME");
  const std::optional<std::string> savedHome = homeWas ? std::optional<std::string>(homeWas) : std::nullopt;
  // The home folder, where a login starts the session, and a folder in it.
  const std::string home = (folder_ / "home").string();
  const std::string work = home + "/work";
  fs::create_directories(work);
  ::setenv("HOME", home.c_str(), 1);
  const char* savedDesktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::optional<std::string> desktop = savedDesktop ? std::optional<std::string>(savedDesktop) : std::nullopt;
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  const std::string group = "[Desktop Entry]\nType=Application\nName=Murmelo\n";
  const std::string exec = "Exec=\"" + app.string() + "\"";
  const auto modelsIn = [](std::string folder) { return std::vector<std::string>{"--models", std::move(folder)}; };
  const struct {
    const char* name;
    std::string entry;
    std::vector<std::string> arguments;
    std::string problem;  // part of it; empty for none
  } cases[] = {
      {"the app by name on PATH, single quotes", group + "Exec=murmelo --models '/home/me/My Models'\n",
       modelsIn("/home/me/My Models"), ""},
      {"a link to the app", group + "Exec=" + (folder_ / "links/murmelo").string() + " --models /srv/m\n",
       modelsIn("/srv/m"), ""},
      {"field codes and =", group + exec + " %U --models=/srv/models\n", modelsIn("/srv/models"), ""},
      {"quoted by hand", group + exec + " --models \"/srv/my models\"\n", modelsIn("/srv/my models"), ""},
      {"relative, from the home folder", group + exec + " --models models/v3\n", modelsIn(home + "/models/v3"), ""},
      {"relative, from the entry's Path", group + "Path=" + work + "\n" + exec + " --models models/v3\n",
       modelsIn(work + "/models/v3"), ""},
      {"absolute, with a relative Path", group + "Path=work\n" + exec + " --models /srv/m\n", modelsIn("/srv/m"), ""},
      {"the last --models, which takes what follows as it is", group + exec + " --models /a --models -b\n",
       modelsIn(home + "/-b"), ""},
      {"a percent sign at the end", group + exec + " --models /srv/50%\n", modelsIn("/srv/50%"), ""},
      {"CR LF line ends", "[Desktop Entry]\r\nType=Application\r\n" + exec + " --models /srv/m\r\n", modelsIn("/srv/m"),
       ""},
      {"left to GNOME's session, which reads it as GLib does",
       group + exec + " --models /srv/m\nX-GNOME-Autostart-Phase=Applications\n", modelsIn("/srv/m"), ""},
      {"two Exec lines alike", group + exec + " --models /a\n" + exec + " --models /a\n", modelsIn("/a"), ""},
      {"switched off", written + "Hidden=true\n", {}, ""},
      {"switched off in capitals", group + exec + " --models /a\nHidden=True\n", {}, ""},
      {"switched off for GNOME", group + exec + " --models /a\nX-GNOME-Autostart-enabled=false\n", {}, ""},
      {"switched off for GNOME in capitals", group + exec + " --models /a\nX-GNOME-Autostart-enabled=False\n", {}, ""},
      {"only on another desktop", group + exec + " --models /a\nOnlyShowIn=KDE;\n", {}, ""},
      {"not on this desktop", group + exec + " --models /a\nNotShowIn=GNOME;XFCE;\n", {}, ""},
      {"another program of the same name", group + "Exec=" + other.string() + " --models /a\n", {}, ""},
      {"another program before the app", group + "Exec=env LANG=C murmelo --models /a\n", {}, ""},
      {"a program that is not there", group + "Exec=/nonexistent/murmelo --models /a\n", {}, ""},
      {"no models folder", group + exec + "\n", {}, ""},
      {"two Exec lines that differ",
       group + exec + " --models /first\n" + exec + " --models /last\n",
       {},
       "is read differently by the desktop's launchers: as GLib reads it, it starts Murmelo with --models /last; as "
       "systemd reads it, Murmelo with --models /first"},
      {"a tilde, which only the generator makes the home folder",
       group + exec + " --models ~/models\n",
       {},
       "read differently"},
      // What only one of the launchers starts.
      {"a quote left open, which only the generator starts",
       group + exec + " --models \"/srv/my models\n",
       {},
       "as GLib reads it, it starts nothing (Exec: "},
      {"an escaped blank, which only GLib starts",
       group + exec + " --models /srv/my\\ models\n",
       {},
       "as systemd reads it, nothing (its Exec holds an escape"},
      {"a percent sign before a closing quote, which only the generator starts",
       group + exec + " --models '/srv/50%'\n",
       {},
       "as GLib reads it, it starts nothing (Exec: "},
      {"a byte-order mark, which only the generator passes over",
       "\xEF\xBB\xBF" + group + exec + " --models /a\n",
       {},
       "as GLib reads it, it starts nothing ("},
      {"a continued line, which only the generator reads",
       group + exec + " --models \\\n  /srv/m\n",
       {},
       "as GLib reads it, it starts nothing ("},
      {"an empty TryExec, which only the generator refuses",
       group + exec + " --models /a\nTryExec=\n",
       {},
       "as systemd reads it, nothing (its TryExec is empty)"},
      {"a relative Path, which only GLib starts in",
       group + "Path=work\n" + exec + " --models models/v3\n",
       {},
       "as GLib reads it, it starts Murmelo with --models " + work +
           "/models/v3; as systemd reads it, Murmelo with "
           "--models " +
           home + "/models/v3"},
      {"a Path that is not there",
       group + "Path=/nonexistent\n" + exec + " --models /a\n",
       {},
       "as GLib reads it, it starts nothing (its Path is no folder"},
      // What the app itself does not start with.
      {"an operand after the folder",
       group + exec + " --models /a extra\n",
       {},
       "gives it an argument it refuses: unexpected argument 'extra'"},
      {"an option the app does not have",
       group + exec + " --verbose --models /a\n",
       {},
       "gives it an argument it refuses: unknown option '--verbose'"},
      {"--models after --",
       group + exec + " -- --models /a\n",
       {},
       "gives it an argument it refuses: unexpected argument '--models'"},
      {"--help", group + exec + " --models /a --help\n", {}, "gives it --help, with which it starts no app"},
      {"no value after --models", group + exec + " --models\n", {}, "names no folder after --models"},
      {"an empty value", group + exec + " --models ''\n", {}, "names no folder after --models"},
      // Neither launcher reads it.
      {"no Exec", group, {}, "cannot be read: it has no Exec"},
      {"an Exec that is not UTF-8",
       group + exec + " --models /caf\xe9\n",
       {},
       "cannot be read: its Exec is not UTF-8 (as systemd reads it: a line of it is not UTF-8)"},
      {"no desktop entry at all", "just some text\nwithout a group\n", {}, "cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(entry, c.entry);
    const AutostartOptions got = options();
    EXPECT_EQ(got.arguments, c.arguments);
    if (!c.problem.empty()) {
      EXPECT_THAT(got.problem.value_or(""),
                  ::testing::AllOf(::testing::StartsWith("the autostart entry " + entry.string() + " "),
                                   ::testing::HasSubstr(c.problem)));
    } else {
      EXPECT_EQ(got.problem, std::nullopt);
    }
    // The person's entry stays theirs whatever the start's options.
    start(got.arguments, app);
    EXPECT_EQ(read(entry), c.entry);
  }
  fs::remove(entry);
  EXPECT_EQ(options().arguments, std::vector<std::string>{});
  EXPECT_EQ(options().problem, std::nullopt);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_EQ(exitStatusInChild(
                [&] {
                  const AutostartOptions o = options();
                  return o.arguments.empty() && o.problem &&
                                 o.problem->find("cannot be read (not a regular file)") != std::string::npos
                             ? 0
                             : 1;
                },
                std::chrono::seconds(10)),
            0);
  ::setenv("PATH", path.c_str(), 1);
  if (savedHome) {
    ::setenv("HOME", savedHome->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  if (desktop) {
    ::setenv("XDG_CURRENT_DESKTOP", desktop->c_str(), 1);
  } else {
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
}

TEST_F(LoginItemTest, ALinkedEntryIsLeftAsItIs) {
  write(folder_ / "dotfiles/murmelo.desktop", "[Desktop Entry]\nExec=/usr/bin/murmelo --mine\n");
  fs::create_directories(entry.parent_path());
  fs::create_symlink(folder_ / "dotfiles/murmelo.desktop", entry);
  start();
  EXPECT_TRUE(fs::is_symlink(entry));
  EXPECT_EQ(read(entry), "[Desktop Entry]\nExec=/usr/bin/murmelo --mine\n");
}

TEST_F(LoginItemTest, AFolderThatCannotBeWrittenIsLoggedAndTriedAgainNextTime) {
  vocalith::testsupport::LogCapture log;
  // A file where the autostart folder should be: no folder can be made
  // there, whoever runs the test (root included).
  write(folder_ / "config/autostart", "not a folder");
  EXPECT_NO_THROW(start());
  const auto messages = log.messages("loginitem");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("login item not registered: "));
  EXPECT_FALSE(remembered());
  fs::remove(folder_ / "config/autostart");
  start();
  EXPECT_TRUE(fs::exists(entry));
}

// The autostart folder is shared with other programs: one that is there is
// left as it is, and one made for the entry is the owner's alone whatever the
// umask (under 002 the person's group could otherwise replace the entry, and
// with it what starts at login). The entry itself is readable as desktop
// entries are, and never writable by others.
TEST_F(LoginItemTest, TheFolderMadeForTheEntryIsTheOwnersAloneWhateverTheUmask) {
  using vocalith::testsupport::permissionBits;
  struct Case {
    const char* name;
    mode_t umask;
    bool folderThere;  // made 0755 by another program
  };
  for (const Case& c : {Case{"umask 022", 022, false}, Case{"umask 002", 002, false},
                        Case{"umask 002, a folder of another program's", 002, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "config");
    if (c.folderThere) {
      fs::create_directories(entry.parent_path());
      fs::permissions(entry.parent_path(), fs::perms(0755));
    }
    const vocalith::testsupport::ScopedUmask umask(c.umask);
    start();
    EXPECT_EQ(permissionBits(entry.parent_path()), c.folderThere ? 0755u : 0700u);
    EXPECT_EQ(permissionBits(entry), 0644u);
  }
}

// A link left where the new entry is written first is not followed: what it
// leads to stays as it was, and the entry is a file of its own.
TEST_F(LoginItemTest, TheEntryIsNeverWrittenThroughALinkInItsNewFilesPlace) {
  write(folder_ / "theirs", "theirs\n");
  fs::create_directories(entry.parent_path());
  fs::create_symlink(folder_ / "theirs", entry.string() + ".tmp-" + std::to_string(::getpid()));
  start();
  EXPECT_EQ(read(folder_ / "theirs"), "theirs\n");
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_THAT(read(entry), ::testing::StartsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(remembered());
}

TEST_F(LoginItemTest, NothingIsWrittenWhileTheSettingsCannotBeRead) {
  vocalith::testsupport::LogCapture log;
  // They may say that the person removed the entry. (A link in a circle
  // cannot be read by anyone, root included.)
  fs::create_directories(folder_ / "config/murmelo");
  fs::create_symlink("defaults.json", folder_ / "config/murmelo/defaults.json");
  start();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(log.messages("loginitem"), ::testing::ElementsAre(::testing::StartsWith("login item left as it is: ")));
}

TEST(DesktopEntries, NamesApplicationsByTheirFileIdAndWindowClass) {
  Folder folder;
  write(folder / "home/applications/org.example.Editor.desktop",
        "[Desktop Entry]\nName=Editor\nStartupWMClass=big-editor\n");
  write(folder / "home/applications/vendor/term.desktop",
        "[Desktop Entry]\nName=Term\nCategories=System;TerminalEmulator;\n[Desktop Action new]\nName=New\n");
  write(folder / "home/applications/gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
  write(folder / "system/applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Shadowed\n");
  write(folder / "system/applications/viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
  // Passed over with a log line, at once: no wait for a writer of the pipe,
  // no endless read.
  ASSERT_EQ(::mkfifo((folder / "home/applications/pipe.desktop").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / "home/applications/zero.desktop");
  vocalith::testsupport::LogCapture log;
  DesktopEntries entries({folder / "home/applications", folder / "system/applications"});

  EXPECT_EQ(entries.entry("org.example.Editor")->name, "Editor");  // the earlier folder wins
  EXPECT_TRUE(entries.entry("vendor-term")->isTerminalEmulator());
  EXPECT_FALSE(entries.entry("viewer")->isTerminalEmulator());
  EXPECT_FALSE(entries.entry("gone"));
  EXPECT_FALSE(entries.entry("pipe"));
  EXPECT_FALSE(entries.entry("zero"));
  const auto skipped = log.messages("workspace");
  ASSERT_EQ(skipped.size(), 2u);  // read once, until a folder changes
  for (const std::string& line : skipped) {
    EXPECT_THAT(line, ::testing::StartsWith("skipped desktop entry "));
    EXPECT_THAT(line, ::testing::EndsWith(": not a regular file"));
  }
  struct Case {
    const char* instance;
    const char* windowClass;
    std::optional<std::string> id;
  };
  for (const Case& c : {Case{"big-editor", "Big-editor", "org.example.Editor"}, Case{"viewer", "Viewer", "viewer"},
                        Case{"x", "Editor", "org.example.Editor"}, Case{"nothing", "Nothing", std::nullopt}}) {
    EXPECT_EQ(entries.idForWindowClass(c.instance, c.windowClass), c.id) << c.windowClass;
  }
}

namespace {

// Sets environment variables for one scope and puts the old values back.
class EnvironmentValues {
 public:
  explicit EnvironmentValues(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~EnvironmentValues() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DefaultApplications, TheFirstInstalledDefaultOfTheMostImportantFileWins) {
  Folder folder;
  for (const char* id : {"files", "browser", "editor"}) {
    write(folder / "applications" / (std::string(id) + ".desktop"), "[Desktop Entry]\nName=x\n");
  }
  write(folder / "applications/hidden.desktop", "[Desktop Entry]\nName=x\nHidden=true\n");
  DesktopEntries installed({folder / "applications"});
  struct Case {
    const char* name;
    std::vector<std::string> lists;  // most important first
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the first listed", {"[Default Applications]\ninode/directory=files.desktop;browser.desktop;\n"}, "files"},
      {"an uninstalled or hidden one is passed over",
       {"[Default Applications]\ninode/directory = gone.desktop;hidden.desktop;browser.desktop\n"},
       "browser"},
      {"the more important file wins",
       {"[Default Applications]\ninode/directory=editor.desktop\n",
        "[Default Applications]\ninode/directory=files.desktop\n"},
       "editor"},
      {"a file naming none installed gives way",
       {"[Default Applications]\ninode/directory=gone.desktop\n",
        "[Default Applications]\ninode/directory=files.desktop\n"},
       "files"},
      {"other groups and types do not count",
       {"[Added Associations]\ninode/directory=files.desktop\n[Default Applications]\n"
        "text/plain=editor.desktop\n# inode/directory=browser.desktop\n"},
       std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      files.push_back(folder / ("lists/" + std::to_string(i) + "/mimeapps.list"));
      write(files.back(), c.lists[i]);
    }
    files.push_back(folder / "lists/missing/mimeapps.list");
    EXPECT_EQ(DefaultApplications(files).defaultFor("inode/directory", installed), c.expected);
  }
}

TEST(DefaultApplications, ListFilesFollowTheXdgOrderWithDesktopSpecificFilesFirst) {
  EnvironmentValues environment({{"HOME", "/home/u"},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"XDG_CONFIG_DIRS", "/etc/xdg/a:/etc/xdg/b"},
                                 {"XDG_DATA_HOME", "/data"},
                                 {"XDG_DATA_DIRS", "/usr/share"},
                                 {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}});
  const std::vector<fs::path> expected = {"/home/u/.config/ubuntu-mimeapps.list",
                                          "/home/u/.config/gnome-mimeapps.list",
                                          "/home/u/.config/mimeapps.list",
                                          "/etc/xdg/a/ubuntu-mimeapps.list",
                                          "/etc/xdg/a/gnome-mimeapps.list",
                                          "/etc/xdg/a/mimeapps.list",
                                          "/etc/xdg/b/ubuntu-mimeapps.list",
                                          "/etc/xdg/b/gnome-mimeapps.list",
                                          "/etc/xdg/b/mimeapps.list",
                                          "/data/applications/ubuntu-mimeapps.list",
                                          "/data/applications/gnome-mimeapps.list",
                                          "/data/applications/mimeapps.list",
                                          "/usr/share/applications/ubuntu-mimeapps.list",
                                          "/usr/share/applications/gnome-mimeapps.list",
                                          "/usr/share/applications/mimeapps.list"};
  EXPECT_EQ(DefaultApplications::environmentListFiles(), expected);
}

TEST(X11Workspace, FileManagersByCategoryOrAsTheDefaultApplicationOfFolders) {
  Folder folder;
  write(folder / "applications/org.example.Files.desktop",
        "[Desktop Entry]\nName=Files\nCategories=GTK;System;FileTools;FileManager;\n");
  write(folder / "applications/org.example.Browser.desktop", "[Desktop Entry]\nName=Browser\nCategories=Network;\n");
  write(folder / "applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\nCategories=Utility;\n");
  write(folder / "config/mimeapps.list", "[Default Applications]\ninode/directory=org.example.Browser.desktop\n");
  X11Workspace workspace(std::make_shared<DesktopEntries>(std::vector{folder / "applications"}),
                         DefaultApplications({folder / "config/mimeapps.list"}));
  EXPECT_TRUE(workspace.isFileManager("org.example.Files"));
  EXPECT_TRUE(workspace.isFileManager("org.example.Browser"));
  EXPECT_FALSE(workspace.isFileManager("org.example.Editor"));
  EXPECT_FALSE(workspace.isFileManager("org.example.Unknown"));
}
