/*
 * Links the menu to the running app in both directions: live state is read into plain inputs from
 * which the menu is built, and a chosen action is passed to the part of the app that carries it
 * out. Nothing is cached here, so a menu shows the state at the moment currentMenu() was called.
 */
#include "murmelo/menu/MenuActions.hpp"

#include "murmelo/app/AppState.hpp"
#include "murmelo/seams/AppInfo.hpp"
#include "murmelo/seams/AppWindows.hpp"
#include "murmelo/seams/SettingsWindow.hpp"
#include "murmelo/seams/Updater.hpp"

namespace murmelo {

MenuInputs currentMenuInputs(MenuEnvironment& env) {
  MenuInputs inputs;
  inputs.versionLine = versionLine(env.appInfo);
  inputs.statusText = env.appState.statusText.get();
  inputs.isRecording = env.appState.isRecording.get();
  inputs.transcriberLoaded = env.appState.transcriber().isLoaded();
  inputs.inputMonitoringGranted = env.permissions.listenEventAccessGranted();
  inputs.accessibilityTrusted = env.permissions.accessibilityTrusted();
  inputs.notesOpen = env.notes.openCount() > 0;
  inputs.canCheckForUpdates = env.updater.canCheckForUpdates();
  return inputs;
}

MenuModel currentMenu(MenuEnvironment& env) { return MenuModel::build(currentMenuInputs(env)); }

// With no default case, a compiler can warn when a new action is left unhandled.
void performMenuAction(MenuAction action, MenuEnvironment& env) {
  switch (action) {
    case MenuAction::none: return;
    // Start and Stop share this action; the direction is left to the app state.
    case MenuAction::toggleRecording: env.appState.toggleFromMenu(); return;
    case MenuAction::requestInputMonitoring:
      // No result of the request is read: the settings page opens either way.
      env.permissions.requestListenEventAccess();
      env.permissions.openSettings(Permission::inputMonitoring);
      return;
    case MenuAction::requestAccessibility:
      env.permissions.requestAccessibilityWithPrompt();
      env.permissions.openSettings(Permission::accessibility);
      return;
    case MenuAction::openSettings:
      env.settingsWindow.show(env.appState.promptModeSettings(), env.appState.glossary());
      return;
    case MenuAction::transcribeAudioFile: env.audioFilePanel.show(); return;
    case MenuAction::fileBug: env.bugReportWindow.show(); return;
    case MenuAction::closeAllNotes: env.notes.closeAll(); return;
    case MenuAction::checkForUpdates: env.updater.checkForUpdates(); return;
    case MenuAction::quit: env.applicationPolicy.terminate(); return;
    // The windows layer shows the status it draws, whole, in a window of its own.
    case MenuAction::showFullStatus: return;
  }
}

}  // namespace murmelo
