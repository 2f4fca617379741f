/*
 * Draws a ring of spokes that seems to turn: the timer advances step_ and asks for a repaint, and
 * paintEvent() derives each spoke's opacity from it. The timer runs only between show and hide, so
 * a hidden indicator causes no wakeups.
 */
#include "murmelo/ui/BusyIndicator.hpp"

#include <QPainter>
#include <QTimer>

#include "murmelo/ui/Appearance.hpp"

namespace murmelo::ui {

namespace {
constexpr int kSpokes = 8;
}

BusyIndicator::BusyIndicator(int side, QWidget* parent) : QWidget(parent), side_(side), timer_(new QTimer(this)) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Eight steps of 100 ms make a full turn in 0.8 s.
  timer_->setInterval(100);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor tint = color(ColorRole::secondary, palette());
  const double r = side_ / 2.0;
  p.translate(r, r);
  // Adding kSpokes keeps the remainder from going negative. With step_ at 2, spoke 2 gives 0 and
  // alpha 0.25, while spoke 1 gives 7 and alpha 1.
  for (int i = 0; i < kSpokes; ++i) {
    QColor c = tint;
    // The spoke at the current step is darkest, the ones behind it fade.
    c.setAlphaF(float(0.25 + 0.75 * double((i - step_ + kSpokes) % kSpokes) / (kSpokes - 1)));
    p.setPen(QPen(c, std::max(1.5, side_ / 9.0), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
    p.rotate(360.0 / kSpokes);
  }
}

void BusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

}  // namespace murmelo::ui
