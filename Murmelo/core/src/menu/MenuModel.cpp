/*
 * Builds the whole menu as plain data from one set of inputs, with no access to the app itself.
 * Every row is in `items` on each build, and conditions only set its shown and enabled flags;
 * shownItems() then picks the visible rows.
 */
#include "murmelo/menu/MenuModel.hpp"

#include "murmelo/app/AppState.hpp"

namespace murmelo {

namespace {
MenuItem divider() { return {MenuItemKind::divider, {}, true, true, MenuShortcut::none, MenuAction::none, {}}; }
MenuItem text(std::string title, MenuTextStyle style) {
  return {MenuItemKind::text, std::move(title), true, true, MenuShortcut::none, MenuAction::none, style};
}
// `shown` removes the row from shownItems(), while `enabled` leaves it there and only marks
// whether it can be used.
MenuItem button(std::string title, bool shown, bool enabled, MenuAction action,
                MenuShortcut shortcut = MenuShortcut::none) {
  return {MenuItemKind::button, std::move(title), shown, enabled, shortcut, action, MenuTextStyle::plain};
}
}  // namespace

std::string_view menuLabelIcon(bool isRecording) { return isRecording ? "mic.fill" : "mic"; }

// Goes by the start of the text alone, so the wording of a status decides whether the full error
// row appears.
bool isErrorStatus(std::string_view statusText) {
  for (const std::string_view prefix : {kErrorStatusPrefix, kMicErrorStatusPrefix, kHandleTriggerErrorPrefix}) {
    if (statusText.starts_with(prefix)) return true;
  }
  return false;
}

// Start and Stop are never shown together. While idle with no transcriber loaded, neither is, and
// the audio file row stays visible but disabled.
MenuModel MenuModel::build(const MenuInputs& in) {
  MenuModel menu;
  menu.labelIcon = std::string(menuLabelIcon(in.isRecording));
  menu.items = {
      text(in.versionLine, MenuTextStyle::caption),
      divider(),
      text(in.statusText, MenuTextStyle::headline),
      // A person started from the applications menu has no terminal to read
      // an error's advice in.
      button("Show Full Error\u2026", isErrorStatus(in.statusText), true, MenuAction::showFullStatus),
      divider(),
      button("Stop Recording", in.isRecording, true, MenuAction::toggleRecording, MenuShortcut::optionSpace),
      button("Start Recording", !in.isRecording && in.transcriberLoaded, true, MenuAction::toggleRecording,
             MenuShortcut::optionSpace),
      button("Grant Input Monitoring\u2026", !in.inputMonitoringGranted, true, MenuAction::requestInputMonitoring),
      button("Grant Accessibility (needed for hotkey)\u2026", !in.accessibilityTrusted, true,
             MenuAction::requestAccessibility),
      divider(),
      button("Settings\u2026", true, true, MenuAction::openSettings),
      button("Transcribe Audio File\u2026", true, in.transcriberLoaded, MenuAction::transcribeAudioFile),
      button("File a Bug\u2026", true, true, MenuAction::fileBug),
      button("Close All Notes", in.notesOpen, true, MenuAction::closeAllNotes),
      divider(),
      button("Check for Updates\u2026", true, in.canCheckForUpdates, MenuAction::checkForUpdates),
      button("Quit", true, true, MenuAction::quit, MenuShortcut::commandQ),
  };
  return menu;
}

// Copies the visible rows in their order. Dividers are always among them, even when the rows
// between two of them are hidden.
std::vector<MenuItem> MenuModel::shownItems() const {
  std::vector<MenuItem> shown;
  for (const MenuItem& item : items)
    if (item.shown) shown.push_back(item);
  return shown;
}

}  // namespace murmelo
