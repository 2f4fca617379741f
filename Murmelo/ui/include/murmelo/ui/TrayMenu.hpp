// The tray icon and its menu, drawn from the core's menu model: one row for
// each of the model's items, made once and updated in place (text, shown,
// enabled) each time the menu opens and whenever the status text, the
// recording flag or the updater's readiness changes, so an open menu stays
// open and shows the change. The icon is our outline microphone, or the
// filled one while recording. A status line wider than the menu is cut short
// with an ellipsis, with the whole text in its tooltip.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/menu/MenuActions.hpp"
#include "murmelo/menu/MenuModel.hpp"

class QAction;
class QRect;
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
  // The rows the menu shows now (after the last refresh).
  const MenuModel& model() const { return model_; }
  // Brings the rows up to the state as it is now.
  void refresh();
  // Refreshes them in a later turn of the event loop (once for many changes).
  void scheduleRefresh();
  // The action of a shown row, by its title; null when not shown.
  QAction* action(const QString& title) const;

 private:
  void createRows();
  void fitStatusLine(QAction& status, const QString& text);
  void keepOnScreen(const QRect& before);
  void createTrayIcon();

  MenuEnvironment env_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  MenuModel model_;
  std::vector<QAction*> rows_;  // one for each of the model's items, owned by the menu
  bool refreshPending_ = false;
  Subscription statusObserver_;
  Subscription recordingObserver_;
  Subscription canCheckObserver_;
};

}  // namespace murmelo::ui
