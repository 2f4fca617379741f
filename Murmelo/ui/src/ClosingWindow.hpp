// A top-level window that tells its keeper when it closes (the will-close
// notice the window keepers forget their window on).
#pragma once

#include <QCloseEvent>
#include <QWidget>
#include <functional>

namespace murmelo::ui {

// A widget: main thread only.
class ClosingWindow : public QWidget {
 public:
  explicit ClosingWindow(Qt::WindowFlags flags = Qt::Window) : QWidget(nullptr, flags) {}
  // Called once the window has accepted a close.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace murmelo::ui
