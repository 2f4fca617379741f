// A plain button that opens the bug-report form as a window-modal dialog
// over its window. The form it opens has the button's onSubmitted and no
// onCancelled; send, cancel or closing the dialog ends the presentation.
// A label of the caller's own shows the keyboard focus itself: it is
// repainted when the button takes or loses it.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <functional>

namespace logcollector::ui {

class BugReportView;

// A widget: main thread only.
class BugReportButton : public QAbstractButton {
 public:
  using Action = std::function<void()>;

  // Shows the widget `label` makes; the whole of it takes clicks.
  BugReportButton(Action onSubmitted, const std::function<QWidget*()>& label, QWidget* parent = nullptr);
  // A standard label: the symbol's icon and the title.
  BugReportButton(const QString& title, const QString& systemImage, Action onSubmitted = {}, QWidget* parent = nullptr);

  bool isPresented() const { return !form_.isNull(); }
  BugReportView* presentedForm() const { return form_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void setLabel(QWidget* label);
  void repaintWithLabel();
  void present();

  Action onSubmitted_;
  QPointer<BugReportView> form_;
  bool standardLabel_ = false;
};

}  // namespace logcollector::ui
