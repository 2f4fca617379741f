// Scroll areas follow Tab only while the focus moves inside them: the focus
// that comes from outside (Tab from the sidebar, Tab wrapping round the
// window) could land on a control scrolled out of view, where typing goes
// unseen.
#pragma once

#include <QApplication>
#include <QScrollArea>
#include <QWidget>

namespace murmelo::ui {

// Scrolls each scroll area inside `root`, the inner ones first, to the
// control that takes the focus. Main thread only.
inline void keepFocusInView(QWidget& root) {
  QObject::connect(qApp, &QApplication::focusChanged, &root, [&root](QWidget*, QWidget* now) {
    if (!now || !root.isAncestorOf(now)) return;
    for (QWidget* above = now->parentWidget(); above && above != &root; above = above->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(above);
      if (area && area->widget() && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now);
    }
  });
}

}  // namespace murmelo::ui
