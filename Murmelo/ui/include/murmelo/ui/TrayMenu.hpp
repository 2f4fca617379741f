// The tray icon and its menu, drawn from the core's menu model: one row for
// each of the model's items, made once and updated in place (text, shown,
// enabled) each time the menu opens and whenever the status text, the
// recording flag or the updater's readiness changes, so an open menu stays
// open and shows the change. The icon is our outline microphone, or the
// filled one while recording. A status line wider than the menu goes on in
// rows of its own below it, broken at spaces, up to a few rows; an error's
// whole text, with its advice, is in the window its "Show Full Error…" row
// opens (and in the rows' tooltip).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/menu/MenuActions.hpp"
#include "murmelo/menu/MenuModel.hpp"

class QAction;
class QFont;
class QRect;
class QMenu;
class QSystemTrayIcon;

namespace murmelo::ui {

class FullStatusWindow;
class TrayWatcher;

// The key sequence of a row's shortcut (Alt+Space, Ctrl+Q).
QKeySequence keySequence(MenuShortcut shortcut);

// The most rows a status takes: its start, which says what happened; a
// longer one ends its last row with an ellipsis, and the whole is a row
// further ("Show Full Error…").
inline constexpr int kMaxStatusRows = 6;

// `text` broken into rows no wider than `width` in `font`, at white space
// and at its line breaks only (blank lines give no rows): a word wider than
// a row stands alone in one, shortened in its middle. At most `maxRows`
// rows; the last of a longer text ends with an ellipsis.
QStringList wrapStatus(const QString& text, const QFont& font, int width, int maxRows = kMaxStatusRows);

// Main thread only. The environment outlives the menu.
class TrayMenu {
 public:
  explicit TrayMenu(MenuEnvironment environment);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The tray icon with the menu, in a later turn of the event loop once a
  // system tray is there (TrayWatcher: never waiting on a tray watcher that
  // does not answer). Without one at first, one line goes to standard error
  // and the app goes on without its menu until one starts.
  void showInTray();

  QMenu& menu() { return *menu_; }
  // None until a tray is there.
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
  // The window of "Show Full Error…".
  FullStatusWindow& fullStatusWindow() { return *fullStatus_; }

 private:
  void createRows();
  void fitStatusLine(QAction& status, const QString& text);
  void keepOnScreen(const QRect& before);
  void createTrayIcon();

  MenuEnvironment env_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<FullStatusWindow> fullStatus_;
  MenuModel model_;
  std::vector<QAction*> rows_;  // one for each of the model's items, owned by the menu
  // The rows a long status goes on in, right below its own; made when first
  // needed and hidden when not, owned by the menu.
  std::vector<QAction*> statusRows_;
  bool refreshPending_ = false;
  Subscription statusObserver_;
  Subscription recordingObserver_;
  Subscription canCheckObserver_;
};

}  // namespace murmelo::ui
