// The settings window as the menu opens it: one window, brought to the front
// when open. For now it holds the Updates pane only; the other panes join it
// in a sidebar.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/SettingsWindow.hpp"

namespace murmelo {
class UserDefaults;
class AppInfo;
}  // namespace murmelo

namespace murmelo::ui {

class UpdatesSettingsView;

// Main thread only.
class QtSettingsWindow final : public SettingsWindow {
 public:
  QtSettingsWindow(MainQueue& queue, UserDefaults& defaults, const AppInfo& appInfo);
  ~QtSettingsWindow() override;
  QtSettingsWindow(const QtSettingsWindow&) = delete;
  QtSettingsWindow& operator=(const QtSettingsWindow&) = delete;

  void show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) override;

  QWidget* window() const { return window_.get(); }
  UpdatesSettingsView* updatesPane() const { return updates_; }

 private:
  void forget(QPointer<QWidget> window);

  MainQueue& queue_;
  UserDefaults& defaults_;
  const AppInfo& appInfo_;
  std::unique_ptr<QWidget> window_;
  UpdatesSettingsView* updates_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
