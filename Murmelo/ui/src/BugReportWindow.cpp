#include "murmelo/ui/BugReportWindow.hpp"

#include <QBoxLayout>

#include "ClosingWindow.hpp"
#include "X11Windows.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

QtBugReportWindow::QtBugReportWindow(MainQueue& queue, FormFactory makeForm)
    : queue_(queue), makeForm_(std::move(makeForm)) {
  if (!makeForm_) {
    makeForm_ = [](std::function<void()> onSubmitted, std::function<void()> onCancelled) -> QWidget* {
      return new logcollector::ui::BugReportView(std::move(onSubmitted), std::move(onCancelled));
    };
  }
}

QtBugReportWindow::~QtBugReportWindow() { *alive_ = false; }

void QtBugReportWindow::show() {
  if (window_ && !window_->isVisible()) forget(window_.get());
  if (window_) {
    x11::present(*window_);
    return;
  }
  auto window = std::make_unique<ClosingWindow>(Qt::Window);
  window->setObjectName("bugReportWindow");
  window->setWindowTitle(QStringLiteral("Report a Bug"));
  // The actions and the bookkeeping hold the keeper weakly.
  const std::weak_ptr<bool> alive = alive_;
  auto closeKept = [this, alive] {
    if (alive.lock()) close();
  };
  QWidget* form = makeForm_(closeKept, closeKept);
  // The form's content scrolls between its bars, so it fits the window's smaller size.
  form->setMinimumSize(0, 0);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(form);
  // The form was made on its own: its focus is given again inside the window.
  form->setFocus();
  form_ = form;
  QPointer<QWidget> target = window.get();
  window->setOnClose([this, alive, target] {
    queue_.post([this, alive, target] {
      if (alive.lock()) forget(target);
    });
  });
  const WindowPlacement placement = placeOnScreen(*window, QSize(kWidth, kHeight), QSize(0, 0));
  window->resize(placement.size);
  window->move(placement.position);
  window_ = std::move(window);
  x11::present(*window_);
}

void QtBugReportWindow::close() {
  if (!window_) return;
  window_->close();
  // The form may be the caller (its send or cancel): the window goes once control is back in the loop.
  window_.release()->deleteLater();
  form_ = nullptr;
}

void QtBugReportWindow::forget(QPointer<QWidget> window) {
  if (!window || window.data() != window_.get()) return;
  window_.reset();
  form_ = nullptr;
}

}  // namespace murmelo::ui
