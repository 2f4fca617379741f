// The settings window as the menu opens it: one window, brought to the front
// when open, forgotten when closed and built afresh on the next show. A
// sidebar lists the panes and, at its foot, the bug reporter's button; the
// pane chosen in the sidebar fills the rest.
//
// Hosting point: other parts of the app add their panes at start-up with
// addPane() (before the window is first shown); each factory builds its pane
// whenever the window is built, given the hub's prompt groups and glossary.
// The "Updates" pane is always there.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/SettingsWindow.hpp"

class QListWidget;
class QStackedWidget;

namespace logcollector::ui {
class BugReportButton;
}

namespace murmelo {
class UserDefaults;
class AppInfo;
}  // namespace murmelo

namespace murmelo::ui {

class UpdatesSettingsView;

// Main thread only.
class QtSettingsWindow final : public SettingsWindow {
 public:
  using PaneFactory = std::function<QWidget*(PromptModeSettings&, GlossarySettings&)>;
  static constexpr int kWidth = 680, kHeight = 420;

  QtSettingsWindow(MainQueue& queue, UserDefaults& defaults, const AppInfo& appInfo);
  ~QtSettingsWindow() override;
  QtSettingsWindow(const QtSettingsWindow&) = delete;
  QtSettingsWindow& operator=(const QtSettingsWindow&) = delete;

  // A pane listed in the sidebar above "Updates", in the order added.
  void addPane(const QString& title, PaneFactory make);

  void show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) override;

  QWidget* window() const { return window_.get(); }
  // The panes' titles in the sidebar, top to bottom.
  QStringList paneTitles() const;
  // Shows the pane of that title; false when there is none.
  bool selectPane(const QString& title);
  QWidget* currentPane() const;
  UpdatesSettingsView* updatesPane() const { return updates_; }
  logcollector::ui::BugReportButton* bugReportButton() const { return bugButton_; }

 private:
  void forget(QPointer<QWidget> window);

  MainQueue& queue_;
  UserDefaults& defaults_;
  const AppInfo& appInfo_;
  std::vector<std::pair<QString, PaneFactory>> panes_;
  std::unique_ptr<QWidget> window_;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  UpdatesSettingsView* updates_ = nullptr;
  logcollector::ui::BugReportButton* bugButton_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
