/*
 * Keeps at most one settings window, built on demand and destroyed after it closes, so the next
 * show() starts with a fresh one.
 */
#include "murmelo/ui/SettingsWindow.hpp"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QScreen>

#include "ClosingWindow.hpp"
#include "X11Windows.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"

namespace murmelo::ui {

QtSettingsWindow::QtSettingsWindow(MainQueue& queue, UserDefaults& defaults, const AppInfo& appInfo)
    : queue_(queue), defaults_(defaults), appInfo_(appInfo) {}

QtSettingsWindow::~QtSettingsWindow() = default;

void QtSettingsWindow::show(PromptModeSettings&, GlossarySettings&) {
  // A closed window stays here, hidden, until its queued forget() runs; dropping it now lets a new
  // one be built.
  if (window_ && !window_->isVisible()) forget(window_.get());
  if (window_) {
    x11::present(*window_);
    return;
  }
  auto window = std::make_unique<ClosingWindow>(Qt::Window);
  window->setObjectName("settingsWindow");
  window->setWindowTitle(QStringLiteral("Murmelo Settings"));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  updates_ = new UpdatesSettingsView(defaults_, appInfo_);
  layout->addWidget(updates_);
  QPointer<QWidget> target = window.get();
  window->setOnClose([this, alive = std::weak_ptr<bool>(alive_), target] {
    // Queued because forget() destroys the window, and with it this callback, while it is still
    // running. By then this object may be gone, hence the alive check.
    queue_.post([this, alive, target] {
      if (alive.lock()) forget(target);
    });
  });
  window->resize(560, 320);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // With 1920x1080 available from the origin, the corner lands at (680, 380).
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window_ = std::move(window);
  x11::present(*window_);
}

void QtSettingsWindow::forget(QPointer<QWidget> window) {
  // A late call for an earlier window must not destroy its successor.
  if (!window || window.data() != window_.get()) return;
  updates_ = nullptr;
  window_.reset();
}

}  // namespace murmelo::ui
