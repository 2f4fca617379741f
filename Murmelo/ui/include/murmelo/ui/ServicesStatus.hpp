// Whether the desktop has a keyboard shortcut for the "Add to Murmelo
// Glossary" command, that is a custom shortcut that runs
// `murmelo --add-to-glossary`: GNOME's custom key bindings (GSettings, so
// whichever backend the session uses), KDE's global shortcuts
// (kglobalshortcutsrc, for desktop files and their actions; khotkeysrc, for
// commands) and Xfce's application shortcuts (xfce4-keyboard-shortcuts.xml).
// They are only read, never written. And the running desktop's keyboard
// settings, where such a shortcut is made.
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::ui {

inline constexpr const char* kServicesMenuTitle = "Add to Murmelo Glossary";

// Whether a command line runs this program with the glossary option alone:
// a word naming "murmelo" (in any folder) followed by "--add-to-glossary" as
// the command's last word. Quotes and backslashes are read as a shell does;
// a command given to a shell with -c, and desktop-file field codes (%f, %U,
// ...) after it, count too.
bool runsAddToGlossary(std::string_view commandLine);

// Where the desktops keep their shortcuts.
struct ShortcutPlaces {
  std::filesystem::path configHome;                       // kglobalshortcutsrc, khotkeysrc, xfce4/
  std::vector<std::filesystem::path> applicationFolders;  // the desktop files KDE's shortcuts name
  // $XDG_CONFIG_HOME (or ~/.config) and the applications folders of the XDG data folders.
  static ShortcutPlaces ofEnvironment();
};

// The desktop whose custom shortcuts hold a bound one that runs the command
// ("GNOME", "KDE" or "Xfce"), or none. Every failure (missing or unreadable
// files, schemas not installed, other shapes) counts as none. Never throws.
std::optional<std::string> findGlossaryShortcut(const ShortcutPlaces& places);

// Each desktop's part of findGlossaryShortcut.
bool gnomeHasGlossaryShortcut();
bool kdeHasGlossaryShortcut(const ShortcutPlaces& places);
bool xfceHasGlossaryShortcut(const ShortcutPlaces& places);

// The keyboard-shortcut settings of a desktop.
struct KeyboardSettings {
  QStringList command;  // the program (its full path) and its arguments
  QString route;        // where shortcuts are made there, e.g. "System Settings → Shortcuts"
};

// The settings of the first desktop named in `currentDesktop` (the form of
// $XDG_CURRENT_DESKTOP: names separated by ":", any case) that has a known
// settings program installed; none when no named desktop has one.
// `findExecutable` gives a program's full path, or an empty text.
std::optional<KeyboardSettings> keyboardSettingsFor(const QString& currentDesktop,
                                                    const std::function<QString(const QString&)>& findExecutable);
// The same for this session: $XDG_CURRENT_DESKTOP, programs on PATH.
std::optional<KeyboardSettings> runningDesktopKeyboardSettings();

// The command line a shortcut should run: "murmelo --add-to-glossary", or,
// when the program found on PATH by that name is not this one, this
// program's own path instead of the name.
QString glossaryCommandLine();

}  // namespace murmelo::ui
