#include "murmelo/ui/ScreenGeometry.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace murmelo::ui {

QRectF toQtGeometry(const ScreenRect& rect, const QRect& firstScreen) {
  // The first screen's bottom edge is y = 0 below and its top edge in Qt's terms above.
  const double bottom = double(firstScreen.y()) + double(firstScreen.height());
  return QRectF(rect.x, bottom - rect.y - rect.height, rect.width, rect.height);
}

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

}  // namespace murmelo::ui
