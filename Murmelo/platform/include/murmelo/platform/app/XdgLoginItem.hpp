// Starting at login on a freedesktop desktop: the autostart entry
// $XDG_CONFIG_HOME/autostart/murmelo.desktop, whose Exec is the program's
// absolute path with the arguments it was started with; the program is the
// one the applications menu starts where the menu has Murmelo (an installed
// copy, when this start is made from a build folder). It is made once, and
// the settings remember that it was (Murmelo.LoginItem.Registered), so one
// the person removed is not made again. While the entry is byte for byte what
// the app last wrote (Murmelo.LoginItem.Written) it is the app's own and
// follows the arguments of each start; once the person has changed it in any
// way (switched it off with Hidden=true or X-GNOME-Autostart-enabled=false,
// edited it, put a link or anything else in its place) it is theirs for good.
// An entry that is there before the first registration is the person's too:
// it is kept as it is, whatever it holds (their own Exec arguments, say) or
// whatever it is (a link, a pipe, a file that cannot be read), and the
// settings remember it as registered. So is one written by a version that
// kept no record of its text. Failures are logged and go no further. A
// models folder that GLib and systemd's autostart generator cannot both read
// back from the Exec line (its name is not UTF-8, or holds a backslash) is
// left out, and said in the log: a login then starts the app with its
// default models folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/seams/LoginItem.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo::platform {

// Main thread only.
class XdgLoginItem final : public LoginItem {
 public:
  struct Options {
    // The program this start was made with (default: this process's
    // executable) and the arguments to start it with (paths in them
    // absolute). The entry names loginProgram() of `menuFolders` and it.
    std::optional<std::filesystem::path> program;
    std::vector<std::string> arguments;
    // Default $XDG_CONFIG_HOME, else ~/.config.
    std::optional<std::filesystem::path> configHome;
    // Default DesktopEntries::defaultFolders().
    std::optional<std::vector<std::filesystem::path>> menuFolders;
  };

  XdgLoginItem(UserDefaults& defaults, Options options);

  void registerMainApplication() override;

  std::filesystem::path entryPath() const;
  // The entry as written for the program and its arguments.
  std::string entryText() const;

 private:
  void remember(std::optional<std::string_view> written);
  void follow(const std::filesystem::path& path, std::filesystem::file_status status);

  UserDefaults& defaults_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;  // those the entry is written with
  std::optional<std::string> leftOut_;  // why an argument is not
  std::filesystem::path configHome_;
};

// The program a login should start: the one the applications menu starts as
// Murmelo (the first murmelo.desktop of `menuFolders`, default the XDG data
// folders' applications/) where its Exec is that program alone, named
// murmelo, and it is there to run; else `self` (default: this process's
// executable). So a start from the build folder names the installed program
// once there is one, and the build folder can go without leaving a login
// entry that starts nothing.
std::filesystem::path loginProgram(const std::optional<std::vector<std::filesystem::path>>& menuFolders = std::nullopt,
                                   const std::optional<std::filesystem::path>& self = std::nullopt);

// The value of an Exec key that starts `argv` as it is: each argument quoted
// where it holds a reserved character (with ", `, $ and \ escaped inside),
// then written by the rules of a string value (\ as \\, line breaks and tabs
// as \n, \t, \r) with % as %%. GLib and systemd's autostart generator read
// it back alike, but for a backslash in an argument, which the generator
// reads as an escape once more (and mostly refuses), and for bytes that are
// not UTF-8, which neither reads.
std::string desktopExecValue(const std::vector<std::string>& argv);

// What a start made on the person's behalf (the glossary command, with no
// app running) takes from the autostart entry under `configHome` (default
// $XDG_CONFIG_HOME, else ~/.config), so that the app loads the models a
// login would load and its login item finds the entry as it is.
struct AutostartOptions {
  // "--models" and its folder (made absolute from where a login starts the
  // app: the entry's Path, else the home folder); empty for a start without
  // options.
  std::vector<std::string> arguments;
  // Set when the entry's start cannot be told (the file or its Exec line
  // cannot be read, the launchers read it differently, its --models names
  // no folder, the app would refuse its arguments): nothing should be
  // started then, rather than an app that downloads its models; this says
  // why, in a sentence.
  std::optional<std::string> problem;
};

// The entry is read as GLib and as systemd's autostart generator read it
// (AutostartEntry.hpp). Options come only from an entry that is switched on
// for this desktop and whose program is `app` (default: this process's
// executable), found as a launcher finds it: the same file by its path or a
// link to it, or a bare name on PATH that leads to it. An entry of another
// program, a switched-off entry or none gives no options; so does one that
// names no models folder. Where one launcher starts the app from the entry
// and the other does not, or both do with other options, that is a problem;
// a launcher that leaves the entry to the desktop's own session has no say.
AutostartOptions autostartAppOptions(std::optional<std::filesystem::path> configHome = std::nullopt,
                                     std::optional<std::filesystem::path> app = std::nullopt);

}  // namespace murmelo::platform
