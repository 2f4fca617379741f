// The tray icon and its menu, drawn from the core's menu model: rebuilt each
// time the menu opens and whenever the status text, the recording flag or
// the updater's readiness changes. The icon is our outline microphone, or the
// filled one while recording. A status line wider than the menu is cut short
// with an ellipsis, with the whole text in its tooltip.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/menu/MenuActions.hpp"
#include "murmelo/menu/MenuModel.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace murmelo::ui {

class TrayWatcher;

// The key sequence of a row's shortcut (Alt+Space, Ctrl+Q).
QKeySequence keySequence(MenuShortcut shortcut);

// Main thread only. The environment outlives the menu.
class TrayMenu {
 public:
  explicit TrayMenu(MenuEnvironment environment);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The tray icon with the menu: at once when a system tray is there (true),
  // else as soon as one starts (false; one line goes to standard error, and
  // the app goes on without its menu until then).
  bool showInTray();

  QMenu& menu() { return *menu_; }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // The icon for the current recording state.
  QIcon icon() const;
  // The rows the menu shows now (after the last rebuild).
  const MenuModel& model() const { return model_; }
  // Rebuilds the menu from the model as the state is now.
  void rebuild();
  // Rebuilds it in a later turn of the event loop (once for many changes).
  void scheduleRebuild();
  // The action of a shown row, by its title; null when not shown.
  QAction* action(const QString& title) const;

 private:
  void fitStatusLine(QAction& status, const QString& text);
  void createTrayIcon();

  MenuEnvironment env_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  MenuModel model_;
  bool rebuildPending_ = false;
  Subscription statusObserver_;
  Subscription recordingObserver_;
  Subscription canCheckObserver_;
};

}  // namespace murmelo::ui
