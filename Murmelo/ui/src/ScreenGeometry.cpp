/*
 * Converts rectangles between Qt's coordinates, where y grows downwards, and ScreenRect's, where y
 * grows upwards from the first screen's bottom edge, and places windows within a screen's free
 * area. Both directions flip about the same edge, so one undoes the other. Placement stays in Qt's
 * coordinates: placeOnScreen() finds the screen and a likely window frame, and placeInArea() does
 * the arithmetic.
 */
#include "murmelo/ui/ScreenGeometry.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace murmelo::ui {

QRectF toQtGeometry(const ScreenRect& rect, const QRect& firstScreen) {
  // The first screen's bottom edge is y = 0 below and its top edge in Qt's terms above.
  const double bottom = double(firstScreen.y()) + double(firstScreen.height());
  // On a first screen 1080 high at y = 0, a rect with y 100 and height 50 gets the top edge 1080 -
  // 100 - 50 = 930.
  return QRectF(rect.x, bottom - rect.y - rect.height, rect.width, rect.height);
}

// Without a GUI application or a screen, the null QRect puts the edge at 0 and the flip still
// works.
QRectF toQtGeometry(const ScreenRect& rect) {
  QRect first;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty()) first = screens.front()->geometry();
  }
  return toQtGeometry(rect, first);
}

ScreenRect fromQtGeometry(const QRectF& rect, const QRect& firstScreen) {
  const double bottom = double(firstScreen.y()) + double(firstScreen.height());
  return ScreenRect{rect.x(), bottom - rect.y() - rect.height(), rect.width(), rect.height()};
}

WindowPlacement placeInArea(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame) {
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  WindowPlacement placement;
  placement.size = wanted.boundedTo(room);
  // Bounded by the size already cut down, so the minimum can never exceed the size.
  placement.minimum = minimum.boundedTo(placement.size);
  const QSize framed = placement.size.grownBy(frame);
  // Half the space left over goes before the window; when the frame alone overfills the area,
  // max() holds the window at the area's top left corner.
  placement.position = QPoint(available.x() + std::max(0, (available.width() - framed.width()) / 2),
                              available.y() + std::max(0, (available.height() - framed.height()) / 2));
  return placement;
}

namespace {

// A title bar and thin borders, as most window managers draw them.
constexpr QMargins kUsualFrame(4, 38, 4, 4);

QMargins frameOf(const QWidget& window) {
  const QRect inner = window.geometry(), outer = window.frameGeometry();
  // QRect's right() and bottom() lie one short of the true edge, but on both rectangles, so the
  // differences are exact.
  return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                  outer.bottom() - inner.bottom());
}

}  // namespace

WindowPlacement placeOnScreen(const QWidget& window, QSize wanted, QSize minimum) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return WindowPlacement{wanted, minimum, QPoint(0, 0)};
  QMargins frame = kUsualFrame;
  const auto framed = [](const QWidget* w) {
    return w->isWindow() && w->isVisible() && !w->windowFlags().testFlag(Qt::FramelessWindowHint) &&
           w->frameGeometry() != w->geometry();
  };
  // The window's own frame is best, then that of another visible framed window, since one window
  // manager draws both; kUsualFrame is the fallback.
  if (framed(&window)) {
    frame = frameOf(window);
  } else {
    for (const QWidget* other : QApplication::topLevelWidgets()) {
      if (framed(other)) {
        frame = frameOf(*other);
        break;
      }
    }
  }
  return placeInArea(wanted, minimum, screen->availableGeometry(), frame);
}

}  // namespace murmelo::ui
