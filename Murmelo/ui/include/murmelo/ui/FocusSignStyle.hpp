// The keyboard focus made plain on the standard controls, in any scheme and
// under whichever style the desktop chose: the style is wrapped, and the
// control with the focus gets a ring of two pixels at its edge, in the
// highlight colour moved until it keeps 3:1 against what the style painted
// there (an outline, a gradient face, a field). Everything else is drawn by
// the style as it was. Controls that draw their own focus (the app's own, and
// those a style sheet gives a look of its own) are left to it.
#pragma once

class QImage;
class QPainter;
class QPalette;
class QRect;
class QStyle;

namespace murmelo::ui {

// The style `base` wrapped (it takes `base` over); a new style object.
QStyle* makeFocusSignStyle(QStyle* base);

// Wraps the application's style once: the windows made after it, and those
// shown already, draw their focus so. Main thread only, with a QApplication.
void installFocusSignStyle();

// The same ring on a control the app draws itself: `plain` is the control
// as painted without the focus, at the painter's pixel ratio.
void drawFocusRing(QPainter& painter, const QRect& rect, const QImage& plain, const QPalette& palette);

}  // namespace murmelo::ui
