// A screen reader lists a window's scroll bars among its parts, by name:
// each takes the name of what it scrolls.
#pragma once

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QString>

namespace murmelo::ui {

// Names both scroll bars of `area` `name`, or, with none given, the area's
// own accessible name. Main thread only.
inline void nameScrollBars(QAbstractScrollArea& area, const QString& name = QString()) {
  const QString what = name.isEmpty() ? area.accessibleName() : name;
  area.verticalScrollBar()->setAccessibleName(what);
  area.horizontalScrollBar()->setAccessibleName(what);
}

}  // namespace murmelo::ui
