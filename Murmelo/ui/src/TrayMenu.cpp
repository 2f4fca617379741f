#include "murmelo/ui/TrayMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdio>

#include "murmelo/app/AppState.hpp"
#include "murmelo/seams/Updater.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/TrayWatcher.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

QKeySequence keySequence(MenuShortcut shortcut) {
  switch (shortcut) {
    case MenuShortcut::none: return {};
    case MenuShortcut::optionSpace: return QKeySequence(Qt::ALT | Qt::Key_Space);
    case MenuShortcut::commandQ: return QKeySequence(Qt::CTRL | Qt::Key_Q);
  }
  return {};
}

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "tray");
  return log;
}

// The rows' shortcuts while the menu is open. Qt matches a menu's shortcuts
// only through a menu bar, and a tray menu has none.
class ShortcutKeys final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* menu = qobject_cast<QMenu*>(watched);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!menu || key->modifiers() == Qt::NoModifier) return false;
    const QKeySequence pressed(key->keyCombination());
    for (QAction* action : menu->actions()) {
      if (!action->shortcut().isEmpty() && action->shortcut() == pressed && action->isEnabled()) {
        menu->close();
        action->trigger();
        return true;
      }
    }
    return false;
  }
};

}  // namespace

TrayMenu::TrayMenu(MenuEnvironment environment) : env_(environment), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("trayMenu");
  menu_->setToolTipsVisible(true);  // the whole of a long status line
  menu_->installEventFilter(new ShortcutKeys(menu_.get()));
  // The conditions that are not observable (permissions, notes) are read as it opens.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuild(); });
  statusObserver_ = env_.appState.statusText.observe([this](const std::string&) { scheduleRebuild(); });
  recordingObserver_ = env_.appState.isRecording.observe([this](bool) {
    if (tray_) tray_->setIcon(icon());
    scheduleRebuild();
  });
  canCheckObserver_ = env_.updater.observeCanCheckForUpdates([this](bool) { scheduleRebuild(); });
  rebuild();
}

TrayMenu::~TrayMenu() = default;

QIcon TrayMenu::icon() const {
  // "mic.fill" while recording, "mic" otherwise: the model names the symbol.
  const bool recording = menuLabelIcon(env_.appState.isRecording.get()) == std::string_view("mic.fill");
  return microphoneIcon(recording, QApplication::palette().color(QPalette::WindowText));
}

bool TrayMenu::showInTray() {
  if (tray_) return true;
  if (!watcher_) watcher_ = std::make_unique<TrayWatcher>();
  // Qt settles how it talks to trays the first time it is asked, so it is
  // asked only once a tray is there.
  if (watcher_->trayPresent()) {
    createTrayIcon();
    return true;
  }
  std::fprintf(stderr,
               "murmelo: no system tray yet: the menu shows in one as soon as it starts; Alt+Space still "
               "dictates\n");
  std::fflush(stderr);
  watcher_->waitForTray([this] {
    logger().info("a system tray appeared: showing the icon");
    createTrayIcon();
  });
  return false;
}

void TrayMenu::createTrayIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>(icon());
  tray_->setToolTip(QStringLiteral("Murmelo"));
  tray_->setContextMenu(menu_.get());
  // A left click opens the menu as well.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                   });
  tray_->show();
}

void TrayMenu::scheduleRebuild() {
  // Later in the loop: a change may come from one of the menu's own actions,
  // which must not be deleted while it runs.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QMetaObject::invokeMethod(
      menu_.get(),
      [this] {
        if (rebuildPending_) rebuild();
      },
      Qt::QueuedConnection);
}

void TrayMenu::rebuild() {
  rebuildPending_ = false;
  model_ = currentMenu(env_);
  menu_->clear();
  QAction* status = nullptr;
  QString statusText;
  for (const MenuItem& item : model_.shownItems()) {
    switch (item.kind) {
      case MenuItemKind::divider: menu_->addSeparator(); break;
      case MenuItemKind::text: {
        QAction* line = menu_->addAction(QString::fromStdString(item.title));
        if (item.style == MenuTextStyle::caption) {
          // The version line: small, in the secondary colour of a disabled row.
          line->setFont(font(TextStyle::caption));
          line->setEnabled(false);
        } else if (item.style == MenuTextStyle::headline) {
          line->setFont(font(TextStyle::headline));
          status = line;
          statusText = QString::fromStdString(item.title);
        }
        break;
      }
      case MenuItemKind::button: {
        QAction* action = menu_->addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        action->setShortcut(keySequence(item.shortcut));
        const MenuAction what = item.action;
        // Once the menu has closed and the action has returned.
        QObject::connect(
            action, &QAction::triggered, menu_.get(), [this, what] { performMenuAction(what, env_); },
            Qt::QueuedConnection);
        break;
      }
    }
  }
  if (status) fitStatusLine(*status, statusText);
}

void TrayMenu::fitStatusLine(QAction& status, const QString& text) {
  // As wide as the other rows make the menu, and never narrower than a
  // progress text: a long error is cut short with an ellipsis, the whole of
  // it in the row's tooltip.
  const QFontMetrics metrics(status.font());
  int width = metrics.horizontalAdvance(QStringLiteral("Downloading model\u2026 100%"));
  for (const QAction* row : menu_->actions()) {
    if (row == &status || row->isSeparator()) continue;
    const QFontMetrics rowMetrics(row->font());
    int rowWidth = rowMetrics.horizontalAdvance(row->text());
    if (!row->shortcut().isEmpty()) {
      rowWidth += rowMetrics.horizontalAdvance(row->shortcut().toString(QKeySequence::NativeText)) +
                  2 * rowMetrics.averageCharWidth();
    }
    width = std::max(width, rowWidth);
  }
  const QString shown = metrics.elidedText(text, Qt::ElideRight, width);
  // An ampersand would otherwise mark a mnemonic.
  status.setText(QString(shown).replace(QLatin1Char('&'), QLatin1String("&&")));
  status.setToolTip(text);
}

QAction* TrayMenu::action(const QString& title) const {
  for (QAction* action : menu_->actions()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

}  // namespace murmelo::ui
