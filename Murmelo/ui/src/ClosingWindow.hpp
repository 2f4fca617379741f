// A top-level window that tells its keeper when it closes (the will-close
// notice the window keepers forget their window on), and that Ctrl+W,
// Ctrl+F4 and Escape close. Escape closes only when nothing inside took the
// key (an open list, a field's own editor, a form that cancels on Escape).
#pragma once

#include <QCloseEvent>
#include <QKeyEvent>
#include <QShortcut>
#include <QWidget>
#include <functional>

namespace murmelo::ui {

// Ctrl+W, Ctrl+F4 and the desktop's close keys run `action` wherever the
// focus is in the window of `widget` (the widget owns them). A shortcut, not
// a key handler: a list box would take Ctrl+W as a letter to look for. The
// desktop's keys alone would not do: on X11 Qt's close key is Ctrl+W only.
inline void addCloseKeys(QWidget& widget, std::function<void()> action) {
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
  for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::CTRL | Qt::Key_F4)}) {
    if (!keys.contains(key)) keys.append(key);
  }
  auto* closeKeys = new QShortcut(&widget);
  closeKeys->setKeys(keys);
  closeKeys->setContext(Qt::WindowShortcut);
  QObject::connect(closeKeys, &QShortcut::activated, &widget, std::move(action));
}

// A widget: main thread only.
class ClosingWindow : public QWidget {
 public:
  explicit ClosingWindow(Qt::WindowFlags flags = Qt::Window) : QWidget(nullptr, flags) {
    addCloseKeys(*this, [this] { close(); });
  }
  // Called once the window has accepted a close.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClose_) onClose_();
  }
  // Keys reach the window only when the focused control left them.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace murmelo::ui
