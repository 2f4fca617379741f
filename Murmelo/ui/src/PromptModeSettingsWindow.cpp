#include "murmelo/ui/SettingsWindow.hpp"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <QStackedWidget>

#include "ClosingWindow.hpp"
#include "X11Windows.hpp"
#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"

namespace murmelo::ui {

QtSettingsWindow::QtSettingsWindow(MainQueue& queue, UserDefaults& defaults, const AppInfo& appInfo)
    : queue_(queue), defaults_(defaults), appInfo_(appInfo) {}

QtSettingsWindow::~QtSettingsWindow() { *alive_ = false; }

void QtSettingsWindow::addPane(const QString& title, PaneFactory make) { panes_.emplace_back(title, std::move(make)); }

void QtSettingsWindow::show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) {
  if (window_ && !window_->isVisible()) forget(window_.get());
  if (window_) {
    x11::present(*window_);
    return;
  }
  auto window = std::make_unique<ClosingWindow>(Qt::Window);
  window->setObjectName("settingsWindow");
  window->setWindowTitle(QStringLiteral("Murmelo Settings"));
  auto* columns = new QHBoxLayout(window.get());
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);

  auto* side = new QWidget(window.get());
  side->setObjectName("settingsSidebar");
  side->setFixedWidth(190);
  side->setAttribute(Qt::WA_StyledBackground);
  side->setStyleSheet(QStringLiteral(
      "QWidget#settingsSidebar { background: palette(midlight); border-right: 1px solid palette(mid); }"));
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(8, 12, 8, 12);
  sidebar_ = new QListWidget(side);
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setStyleSheet(
      QStringLiteral("QListWidget { background: transparent; } QListWidget::item { padding: 6px; }"));
  sideLayout->addWidget(sidebar_, 1);
  // The button opens the form over this window; a sent report needs nothing more here.
  bugButton_ =
      new logcollector::ui::BugReportButton(QStringLiteral("Report a Bug"), QStringLiteral("ladybug"), {}, side);
  sideLayout->addWidget(bugButton_, 0, Qt::AlignLeft);
  columns->addWidget(side);

  stack_ = new QStackedWidget(window.get());
  for (const auto& [title, make] : panes_) {
    sidebar_->addItem(title);
    stack_->addWidget(make(promptModeSettings, glossary));
  }
  updates_ = new UpdatesSettingsView(defaults_, appInfo_);
  sidebar_->addItem(QStringLiteral("Updates"));
  stack_->addWidget(updates_);
  columns->addWidget(stack_, 1);
  QObject::connect(sidebar_, &QListWidget::currentRowChanged, stack_, &QStackedWidget::setCurrentIndex);
  sidebar_->setCurrentRow(0);

  QPointer<QWidget> target = window.get();
  window->setOnClose([this, alive = std::weak_ptr<bool>(alive_), target] {
    queue_.post([this, alive, target] {
      if (alive.lock()) forget(target);
    });
  });
  window->resize(kWidth, kHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window_ = std::move(window);
  x11::present(*window_);
}

QStringList QtSettingsWindow::paneTitles() const {
  QStringList titles;
  if (!sidebar_) return titles;
  for (int row = 0; row < sidebar_->count(); ++row) titles += sidebar_->item(row)->text();
  return titles;
}

bool QtSettingsWindow::selectPane(const QString& title) {
  const int row = paneTitles().indexOf(title);
  if (row < 0) return false;
  sidebar_->setCurrentRow(row);
  return true;
}

QWidget* QtSettingsWindow::currentPane() const { return stack_ ? stack_->currentWidget() : nullptr; }

void QtSettingsWindow::forget(QPointer<QWidget> window) {
  if (!window || window.data() != window_.get()) return;
  updates_ = nullptr;
  bugButton_ = nullptr;
  sidebar_ = nullptr;
  stack_ = nullptr;
  window_.reset();
}

}  // namespace murmelo::ui
