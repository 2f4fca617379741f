// What the menu's rows show and do, wired to the hub and the seams.
#pragma once

#include "murmelo/menu/MenuModel.hpp"

namespace murmelo {

class AppState;
class AppInfo;
class Permissions;
class FloatingNotes;
class SettingsWindow;
class AudioFilePanel;
class BugReportWindow;
class Updater;
class ApplicationPolicy;

// Main thread only; the references outlive it.
struct MenuEnvironment {
  AppState& appState;
  AppInfo& appInfo;
  Permissions& permissions;
  FloatingNotes& notes;
  SettingsWindow& settingsWindow;
  AudioFilePanel& audioFilePanel;
  BugReportWindow& bugReportWindow;
  Updater& updater;
  ApplicationPolicy& applicationPolicy;
};

// The conditions as they are now (the permissions and notes are asked afresh).
MenuInputs currentMenuInputs(MenuEnvironment& environment);
MenuModel currentMenu(MenuEnvironment& environment);
void performMenuAction(MenuAction action, MenuEnvironment& environment);

}  // namespace murmelo
