// The menu of the app's tray icon, as data: the rows top to bottom with
// whether each is shown and enabled, its shortcut and its action, and the
// icon's symbol. The windows layer draws it and sends the actions back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murmelo {

enum class MenuAction {
  none,
  toggleRecording,         // AppState::toggleFromMenu
  requestInputMonitoring,  // the requests, then the settings link
  requestAccessibility,
  openSettings,
  transcribeAudioFile,
  fileBug,
  closeAllNotes,
  checkForUpdates,
  quit,
  showFullStatus,  // the windows layer shows the whole status text
};

enum class MenuItemKind { text, divider, button };
enum class MenuTextStyle { plain, caption, headline };    // caption: secondary colour
enum class MenuShortcut { none, optionSpace, commandQ };  // Alt+Space and Ctrl+Q on Linux

struct MenuItem {
  MenuItemKind kind = MenuItemKind::button;
  std::string title;
  bool shown = true;
  bool enabled = true;
  MenuShortcut shortcut = MenuShortcut::none;
  MenuAction action = MenuAction::none;
  MenuTextStyle style = MenuTextStyle::plain;
  bool operator==(const MenuItem&) const = default;
};

// What the menu shows; read afresh each time the menu is built.
struct MenuInputs {
  std::string versionLine;  // see versionLine() in seams/AppInfo.hpp
  std::string statusText;
  bool isRecording = false;
  bool transcriberLoaded = false;
  bool inputMonitoringGranted = false;
  bool accessibilityTrusted = false;
  bool notesOpen = false;
  bool canCheckForUpdates = true;
};

struct MenuModel {
  // Every row of the menu, the hidden ones included (shown false); both
  // recording rows are listed, at most one of them shown.
  std::vector<MenuItem> items;
  std::string labelIcon;  // "mic.fill" while recording, else "mic"

  static MenuModel build(const MenuInputs& inputs);
  std::vector<MenuItem> shownItems() const;
};

std::string_view menuLabelIcon(bool isRecording);

// Whether the status text tells of a failure ("Error: …", "Mic error: …",
// "Handle trigger error: …"): the menu then offers it whole, with its advice,
// in a window ("Show Full Error…"), below the rows that show its start.
bool isErrorStatus(std::string_view statusText);

}  // namespace murmelo
