#include "murmelo/ui/TrayMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdio>

#include "murmelo/app/AppState.hpp"
#include "murmelo/seams/Updater.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/FullStatusWindow.hpp"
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

// A menu row's text: an ampersand would otherwise mark a mnemonic.
QString rowText(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

}  // namespace

QStringList wrapStatus(const QString& text, const QFont& font, int width, int maxRows) {
  QStringList rows;
  const QFontMetrics metrics(font);
  const auto fits = [&](const QString& row) { return metrics.horizontalAdvance(row) <= width; };
  bool cut = false;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    // Broken at white space only: an option such as --models, a path or an
    // address reads as one. A word wider than a row stands alone in one,
    // shortened in its middle (the whole is in the tooltip and the window).
    QString row;
    const auto finish = [&] {
      if (row.isEmpty()) return;  // no blank rows for blank lines
      if (rows.size() == maxRows) {
        cut = true;
        return;
      }
      rows += row;
      row.clear();
    };
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& word : paragraph.split(blanks, Qt::SkipEmptyParts)) {
      const QString longer = row.isEmpty() ? word : row + QLatin1Char(' ') + word;
      if (fits(longer)) {
        row = longer;
        continue;
      }
      finish();
      if (cut) break;
      row = fits(word) ? word : metrics.elidedText(word, Qt::ElideMiddle, width);
    }
    if (!cut) finish();
    if (cut) break;
  }
  if (cut && !rows.isEmpty()) {
    // The last row says that more follows, within the width.
    const QChar ellipsis(0x2026);
    QString& last = rows.back();
    const QString fitted = metrics.elidedText(last, Qt::ElideRight, width - metrics.horizontalAdvance(ellipsis));
    last = fitted == last ? last + ellipsis : fitted;
  }
  return rows;
}

TrayMenu::TrayMenu(MenuEnvironment environment)
    : env_(environment), menu_(std::make_unique<QMenu>()), fullStatus_(std::make_unique<FullStatusWindow>()) {
  menu_->setObjectName("trayMenu");
  menu_->setToolTipsVisible(true);  // the whole of a long status line
  menu_->installEventFilter(new ShortcutKeys(menu_.get()));
  // The conditions that are not observable (permissions, notes) are read as it opens.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { refresh(); });
  statusObserver_ = env_.appState.statusText.observe([this](const std::string&) { scheduleRefresh(); });
  recordingObserver_ = env_.appState.isRecording.observe([this](bool) {
    if (tray_) tray_->setIcon(icon());
    scheduleRefresh();
  });
  canCheckObserver_ = env_.updater.observeCanCheckForUpdates([this](bool) { scheduleRefresh(); });
  refresh();
}

TrayMenu::~TrayMenu() = default;

QIcon TrayMenu::icon() const {
  // "mic.fill" while recording, "mic" otherwise: the model names the symbol.
  const bool recording = menuLabelIcon(env_.appState.isRecording.get()) == std::string_view("mic.fill");
  return microphoneIcon(recording, QApplication::palette().color(QPalette::WindowText));
}

void TrayMenu::showInTray() {
  if (tray_ || watcher_) return;
  watcher_ = std::make_unique<TrayWatcher>();
  watcher_->waitForTray(
      [this] {
        logger().info("a system tray is there: showing the icon");
        createTrayIcon();
      },
      [] {
        std::fprintf(stderr,
                     "murmelo: no system tray yet: the menu shows in one as soon as it starts; Alt+Space still "
                     "dictates\n");
        std::fflush(stderr);
      });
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

void TrayMenu::scheduleRefresh() {
  // Later in the loop, once for a burst of changes (a load reports often).
  if (refreshPending_) return;
  refreshPending_ = true;
  QMetaObject::invokeMethod(
      menu_.get(),
      [this] {
        if (refreshPending_) refresh();
      },
      Qt::QueuedConnection);
}

void TrayMenu::createRows() {
  // Every item gets its row once, hidden ones included: the rows are then
  // only changed, never taken away, so an open menu is neither closed nor
  // rebuilt under the pointer (nor, in a status-notifier host, laid out
  // anew).
  menu_->clear();
  rows_.clear();
  statusRows_.clear();
  for (std::size_t index = 0; index < model_.items.size(); ++index) {
    const MenuItem& item = model_.items[index];
    QAction* row = nullptr;
    switch (item.kind) {
      case MenuItemKind::divider: row = menu_->addSeparator(); break;
      case MenuItemKind::text:
        row = menu_->addAction(QString());
        if (item.style == MenuTextStyle::caption) {
          // The version line: small, in the secondary colour of a disabled row.
          row->setFont(font(TextStyle::caption));
        } else if (item.style == MenuTextStyle::headline) {
          row->setFont(font(TextStyle::headline));
        }
        break;
      case MenuItemKind::button:
        row = menu_->addAction(QString());
        // Once the menu has closed and the action has returned.
        QObject::connect(
            row, &QAction::triggered, menu_.get(),
            [this, index] {
              if (index >= model_.items.size()) return;
              const MenuAction action = model_.items[index].action;
              if (action == MenuAction::showFullStatus) {
                fullStatus_->show(QString::fromStdString(env_.appState.statusText.get()));
              } else {
                performMenuAction(action, env_);
              }
            },
            Qt::QueuedConnection);
        break;
    }
    rows_.push_back(row);
  }
}

void TrayMenu::refresh() {
  refreshPending_ = false;
  const bool open = menu_->isVisible();
  const QRect before = menu_->geometry();
  MenuModel next = currentMenu(env_);
  const auto sameShape = [&] {
    if (next.items.size() != rows_.size()) return false;
    for (std::size_t i = 0; i < next.items.size(); ++i) {
      if (next.items[i].kind != model_.items[i].kind || next.items[i].style != model_.items[i].style) return false;
    }
    return true;
  };
  const bool reshape = !sameShape();
  model_ = std::move(next);
  if (reshape) createRows();

  QAction* status = nullptr;
  QString statusText;
  for (std::size_t i = 0; i < model_.items.size(); ++i) {
    const MenuItem& item = model_.items[i];
    QAction* row = rows_[i];
    // Each setter is a no-op when nothing changed; a change repaints the row.
    row->setVisible(item.shown);
    if (item.kind == MenuItemKind::divider) continue;
    const QString title = QString::fromStdString(item.title);
    if (item.kind == MenuItemKind::text && item.style == MenuTextStyle::headline) {
      status = row;
      statusText = title;
      continue;  // fitted below, once the other rows are known
    }
    row->setText(item.kind == MenuItemKind::text ? rowText(title) : title);
    row->setEnabled(item.kind == MenuItemKind::button ? item.enabled : item.style != MenuTextStyle::caption);
    row->setShortcut(keySequence(item.shortcut));
  }
  if (status) fitStatusLine(*status, statusText);
  if (open) keepOnScreen(before);
}

void TrayMenu::keepOnScreen(const QRect& before) {
  // An open menu whose rows changed keeps the corner it was opened at (by a
  // tray in a corner of the screen, it grows away from that corner), within
  // the screen.
  const QSize size = menu_->sizeHint().expandedTo(menu_->minimumSize());
  const QScreen* screen = menu_->screen();
  const QRect area = screen ? screen->availableGeometry() : QRect(before.topLeft(), size);
  QRect after(before.topLeft(), size);
  if (before.center().x() > area.center().x()) after.moveRight(before.right());
  if (before.center().y() > area.center().y()) after.moveBottom(before.bottom());
  after.moveLeft(std::max(area.left(), std::min(after.left(), area.right() + 1 - size.width())));
  after.moveTop(std::max(area.top(), std::min(after.top(), area.bottom() + 1 - size.height())));
  if (after != menu_->geometry()) menu_->setGeometry(after);
}

void TrayMenu::fitStatusLine(QAction& status, const QString& text) {
  // As wide as the other rows' titles, and never narrower than a progress
  // text: a long error goes on in rows below it, so that the menu keeps its
  // width and the person reads the whole of it. (The shortcuts have a column
  // of their own beside every title.)
  const QFontMetrics metrics(status.font());
  const QString widest = QStringLiteral("Downloading model\u2026 100%");
  int titles = 0;
  for (const QAction* row : menu_->actions()) {
    if (row == &status || row->isSeparator() || !row->isVisible()) continue;
    if (std::find(statusRows_.begin(), statusRows_.end(), row) != statusRows_.end()) continue;
    titles = std::max(titles, QFontMetrics(row->font()).horizontalAdvance(row->text()));
  }
  const int width = std::max(titles, metrics.horizontalAdvance(widest));
  // The menu keeps the width that its widest status gives it, so that it
  // does not change under the pointer as the status does.
  menu_->setMinimumWidth(0);
  if (width > titles) {
    status.setText(widest);
    for (QAction* row : statusRows_) row->setVisible(false);
    menu_->setMinimumWidth(menu_->sizeHint().width());
  }
  QStringList rows = wrapStatus(text, status.font(), width);
  if (rows.isEmpty()) rows += QString();
  status.setText(rowText(rows.front()));
  status.setToolTip(text);
  // The rows after the first, right below it; the next row of the menu
  // stays where it is.
  const qsizetype at = menu_->actions().indexOf(&status) + 1;
  while (statusRows_.size() + 1 < static_cast<std::size_t>(rows.size())) {
    auto* row = new QAction(menu_.get());
    row->setFont(status.font());
    menu_->insertAction(menu_->actions().value(at + static_cast<qsizetype>(statusRows_.size())), row);
    statusRows_.push_back(row);
  }
  for (std::size_t i = 0; i < statusRows_.size(); ++i) {
    QAction* row = statusRows_[i];
    const bool shown = static_cast<qsizetype>(i) + 1 < rows.size();
    if (shown) {
      row->setText(rowText(rows[static_cast<qsizetype>(i) + 1]));
      row->setToolTip(text);
    }
    row->setVisible(shown);
  }
}

QAction* TrayMenu::action(const QString& title) const {
  for (QAction* action : menu_->actions()) {
    if (action->isVisible() && action->text() == title) return action;
  }
  return nullptr;
}

}  // namespace murmelo::ui
