// The colour schemes and styles the window tests draw under, and what they
// measure on what is drawn: the contrast of painted pixels, not of palette
// values.
#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QRect>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace murmelo::ui::uitest {

// The schemes tried: the style's light palette, Debian's qt6ct "darker"
// scheme, a common dark one, KDE's dark one (white on a light selection),
// and black-on-white and white-on-black high contrast.
std::vector<std::pair<std::string, QPalette>> schemes();

// The styles tried: the one the app gets by default on Linux (Fusion), and
// a flat one.
QStringList styles();

// The application's palette for the life of the object.
class SchemeInUse {
 public:
  explicit SchemeInUse(const QPalette& palette);
  ~SchemeInUse();
  SchemeInUse(const SchemeInUse&) = delete;
  SchemeInUse& operator=(const SchemeInUse&) = delete;

 private:
  QPalette saved_;
};

// The application's style for the life of the object: the style `name`,
// wrapped to show the focus as the app wraps its own.
class StyleInUse {
 public:
  explicit StyleInUse(const QString& name);
  ~StyleInUse();
  StyleInUse(const StyleInUse&) = delete;
  StyleInUse& operator=(const StyleInUse&) = delete;

 private:
  QString saved_;
};

// The widget as drawn, once pending events have been handled.
QImage shot(QWidget& widget);

// The pixel of `area` that stands out most from `ground`.
QColor strongest(const QImage& image, const QRect& area, const QColor& ground);

// The window of `control` drawn before and after `control` gets the focus
// as Tab gives it, and where the control is in the window.
struct FocusShots {
  QImage before, after;
  QRect control;  // in the window's pixels
};
FocusShots focusShots(QWidget& control);

// Gives `control` the focus as Tab does: how many of its window's pixels
// changed by at least 3:1.
int focusSign(QWidget& control);
int focusSign(const FocusShots& shots);

// The ring across the middle of each side of `area` (in the control's own
// coordinates, the control by default): the least contrast between one of
// its pixels (the first two that changed, going in from the edge) and the
// same pixel without the focus, and where that is. 1 where nothing changed.
struct RingCrossing {
  double least = 1;
  std::string where;
};
RingCrossing weakestRingPixel(const FocusShots& shots, std::optional<QRect> area = std::nullopt);

// All the way round the ring the style draws (two pixels wide, rounded,
// found at the inset from the control's edge where most of its pixels
// changed): the least contrast between a pixel it covers whole and the same
// pixel without the focus, and where that is. The smoothed pixels at its
// corners, and those it covers in part at a fractional scale, are left out.
RingCrossing weakestCoveredRingPixel(const FocusShots& shots);

// Of the rows of `area` that hold any of a mark drawn on `ground` (a pixel
// apart from it by 1.5:1), those without a pixel of `least` contrast, but
// for the first and the last (where its strokes end): a mark whose strokes
// have faded to a smudge has such rows.
int rowsWithoutSolidInk(const QImage& image, const QRect& area, const QColor& ground, double least);

}  // namespace murmelo::ui::uitest
