// Screen rectangles as the app's logic gives them (origin at the bottom left
// of the first screen, y growing upwards: ScreenRect, as the paste delivery
// reports a focused field) turned into Qt's (origin at the top left, y
// growing downwards), for windows placed near a text field.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>

class QWidget;

#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::ui {

// `firstScreen`: the geometry of the first screen in Qt's coordinates.
QRectF toQtGeometry(const ScreenRect& rect, const QRect& firstScreen);
// Against the running application's first screen (none: a 0-high one).
QRectF toQtGeometry(const ScreenRect& rect);

// The way back, for completeness of the pair.
ScreenRect fromQtGeometry(const QRectF& rect, const QRect& firstScreen);

// Where a new window opens: its size and least size (of the window without
// its frame) and the position of its frame.
struct WindowPlacement {
  QSize size;
  QSize minimum;
  QPoint position;
};

// The wanted size and least size where the screen's free area `available`
// holds them with the window manager's `frame` around, else as much as it
// holds; the framed window centred in the area.
WindowPlacement placeInArea(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame);
// The same in the free area of the screen the app's windows open on, with
// the frame of a window of ours that the window manager has framed, or a
// usual title bar before there is one. `window` is the one being placed.
WindowPlacement placeOnScreen(const QWidget& window, QSize wanted, QSize minimum);

}  // namespace murmelo::ui
