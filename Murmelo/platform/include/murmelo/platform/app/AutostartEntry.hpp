// An autostart entry as the launchers that start it at login read it. Two
// readings matter on Linux desktops, and they differ:
//  - GLib's (GDesktopAppInfo, and the sessions built on it): the key file as
//    GKeyFile reads it (later duplicate keys win, any unknown line refuses the
//    whole file, [Desktop Entry] must come first, a byte-order mark is such a
//    line), the Exec value unescaped as a string and split once as it is to
//    find its program, then with its field codes filled in for a start
//    without files (a "%" at the end kept), split as g_shell_parse_argv
//    splits a line (single quotes literal, a backslash outside quotes escapes
//    the next character, "#" at a word's start begins a comment, a quote left
//    open refuses the line). The sessions pass over an entry whose
//    X-GNOME-Autostart-enabled is there and not read as true; the program
//    starts in Path (from the session's folder, the home folder), and not at
//    all when Path is no folder.
//  - systemd's autostart generator: a byte-order mark is passed over, a line
//    ended by a backslash goes on in the next one, a line that is not UTF-8
//    or an unclosed group refuses the file, other lines it cannot read are
//    passed over, the first of duplicate string keys wins, an escape the key
//    file does not know refuses the entry, a Hidden that is no boolean
//    refuses it, an empty TryExec too, and the Exec value is split with a
//    backslash escaping any character (also inside quotes), each word
//    C-unescaped again, a quote left open closed at the end, field codes
//    dropped as whole words, and "~" at a word's start made the home folder.
//    The program starts in Path when it is absolute (or "~"), else in the
//    home folder. An entry with X-GNOME-Autostart-Phase or X-systemd-skip is
//    left to the desktop's own session.
// Both refuse an entry whose Type is not Application and pass over one with
// Hidden set, or one whose OnlyShowIn or NotShowIn keeps it off the desktops
// XDG_CURRENT_DESKTOP names; both start only a program they find.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::platform {

// What one launcher makes of an entry.
struct LoginStart {
  enum class Outcome : std::uint8_t {
    reads,             // a command line, in `argv`
    switchedOff,       // the person switched the entry off
    notOnThisDesktop,  // OnlyShowIn or NotShowIn keeps it off this desktop
    leftToTheSession,  // the desktop's own session starts it, if any does
    unreadable,        // it starts nothing: `whyNot` says why
  };
  Outcome outcome = Outcome::unreadable;
  std::vector<std::string> argv;  // the program as written, then its arguments
  // The program as the launcher finds it (on PATH when it is a bare name);
  // empty when it is not there, and the launcher starts nothing.
  std::filesystem::path program;
  // Where the program starts: the entry's Path, else the home folder; empty
  // when that cannot be told.
  std::filesystem::path folder;
  std::string whyNot;
};

// `text` is the entry's content, `file` its path (what %k stands for) and
// `home` the home folder (where a login starts the session, and what "~"
// stands for). The desktops are those XDG_CURRENT_DESKTOP names.
LoginStart readAsGLib(std::string_view text, const std::filesystem::path& file, const std::filesystem::path& home);
LoginStart readAsSystemd(std::string_view text, const std::filesystem::path& home);

}  // namespace murmelo::platform
