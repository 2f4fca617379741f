// A small indeterminate progress indicator: a ring of fading spokes that
// turns while the widget is shown.
#pragma once

#include <QWidget>

class QTimer;

namespace murmelo::ui {

// A widget: main thread only.
class BusyIndicator final : public QWidget {
 public:
  explicit BusyIndicator(int side = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(side_, side_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int side_;
  int step_ = 0;
  QTimer* timer_ = nullptr;
};

}  // namespace murmelo::ui
