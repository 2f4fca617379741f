// Whether the desktop's Services status file reports the "Add to Murmelo
// Glossary" command as enabled for context menus, and the program that opens
// the keyboard-shortcut settings where it is switched on.
#pragma once

#include <QStringList>
#include <filesystem>

namespace murmelo::ui {

inline constexpr const char* kServicesMenuTitle = "Add to Murmelo Glossary";

// The status file under a home folder: "Library/Preferences/pbs.plist".
std::filesystem::path servicesStatusPath(const std::filesystem::path& home);

// Reads the property list (XML or binary) at `path`: true only when its
// "NSServicesStatus" dictionary holds an entry whose key contains the title
// and whose "enabled_context_menu" is the Boolean true. Every failure
// (missing file, not a property list, other shapes) is false. Never throws.
bool servicesCommandEnabled(const std::filesystem::path& path);

// The first of the desktops' keyboard-settings programs found on PATH, with
// its arguments; empty when none is installed.
QStringList keyboardSettingsCommand();

}  // namespace murmelo::ui
