// The settings window, as the menu opens it.
#pragma once

namespace murmelo {

class PromptModeSettings;
class GlossarySettings;

// Main thread only.
class SettingsWindow {
 public:
  virtual ~SettingsWindow() = default;
  // Brings the window to the front, creating it when it is not open.
  virtual void show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) = 0;
};

}  // namespace murmelo
