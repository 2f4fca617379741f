// Screen rectangles as the app's logic gives them (origin at the bottom left
// of the first screen, y growing upwards: ScreenRect, as the paste delivery
// reports a focused field) turned into Qt's (origin at the top left, y
// growing downwards), for windows placed near a text field.
#pragma once

#include <QRect>
#include <QRectF>

#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::ui {

// `firstScreen`: the geometry of the first screen in Qt's coordinates.
QRectF toQtGeometry(const ScreenRect& rect, const QRect& firstScreen);
// Against the running application's first screen (none: a 0-high one).
QRectF toQtGeometry(const ScreenRect& rect);

// The way back, for completeness of the pair.
ScreenRect fromQtGeometry(const QRectF& rect, const QRect& firstScreen);

}  // namespace murmelo::ui
