/*
 * Keeps one settings window and its view: show() makes them when needed and brings a window that
 * is already open to the front. setEnvironment() has to come first, as show() otherwise logs an
 * error and returns. A close queues a job that destroys the window, so window_ can for a while
 * hold one that is already hidden.
 */
#include "murmelo/ui/PromptModeSettingsWindow.hpp"

#include <QBoxLayout>

#include "ClosingWindow.hpp"
#include "X11Windows.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

PromptModeSettingsWindow& PromptModeSettingsWindow::shared() {
  static PromptModeSettingsWindow keeper;
  return keeper;
}

PromptModeSettingsWindow::PromptModeSettingsWindow(Environment environment) : environment_(std::move(environment)) {}

PromptModeSettingsWindow::~PromptModeSettingsWindow() { *alive_ = false; }

void PromptModeSettingsWindow::setEnvironment(std::optional<Environment> environment) {
  // The view is the window's child and dies with it, so its pointer is cleared along with the
  // window. An empty argument leaves show() without effect until an environment is set again.
  view_ = nullptr;
  window_.reset();
  environment_.reset();
  if (environment) environment_.emplace(std::move(*environment));
}

void PromptModeSettingsWindow::show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) {
  if (!environment_) {
    unilog::Logger("com.kelvra.murmelo", "settings").error("the settings window was asked for before start-up");
    return;
  }
  // Closed, with its notice still queued: that window is gone all the same.
  if (window_ && !window_->isVisible()) windowWillClose(window_.get());
  // An open window keeps the settings and glossary it was made with; the ones passed in now are
  // not used.
  if (window_) {
    x11::present(*window_);
    return;
  }
  auto window = std::make_unique<ClosingWindow>(Qt::Window);
  window->setObjectName("settingsWindow");
  window->setWindowTitle(QStringLiteral("Murmelo Settings"));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new PromptModeSettingsView(*environment_, promptModeSettings, glossary, window.get());
  layout->addWidget(view_);

  QPointer<QWidget> target = window.get();
  window->setOnClose([this, alive = std::weak_ptr<bool>(alive_), target] {
    if (!alive.lock() || !environment_) return;
    // Posted, because destroying the window here would pull it away from under its own close
    // handling. alive is tested again in the job, as the keeper may go while it waits.
    environment_->queue.post([this, alive, target] {
      if (alive.lock()) windowWillClose(target);
    });
  });
  // 880 by 680 where the screen's free area holds it, else the area.
  const QSize wanted(PromptModeSettingsView::kMinimumWidth, PromptModeSettingsView::kMinimumHeight);
  const WindowPlacement placement = placeOnScreen(*window, wanted, wanted);
  view_->setFittedMinimumSize(placement.minimum);
  window->resize(placement.size);
  window->move(placement.position);
  window_ = std::move(window);
  x11::present(*window_);
}

// Drops the window only if it is still the one kept. A notice that comes after show() has already
// replaced the window finds a null or different pointer and changes nothing.
void PromptModeSettingsWindow::windowWillClose(QPointer<QWidget> window) {
  if (!window || window.data() != window_.get()) return;
  view_ = nullptr;
  window_.reset();
}

}  // namespace murmelo::ui
