// The app's look in one place: its text styles as Qt fonts, its colour roles,
// and its symbols as icons (a freedesktop theme icon where the theme has one,
// else a drawing of our own). The bug reporter's form gets its icons from the
// same table.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <chrono>
#include <initializer_list>

class QImage;
class QRect;
class QWidget;

namespace murmelo::ui {

// Text styles, sized relative to the application font.
enum class TextStyle { body, headline, subheadline, footnote, caption };

QFont font(TextStyle style);
void setFont(QWidget* widget, TextStyle style);
// The application font scaled as a `points`-point system font is to the
// 13-point body text (the size of a large symbol image).
QFont systemFontOfSize(double points);

// How long a Copy button says that it copied.
inline constexpr std::chrono::milliseconds kCopiedConfirmation{1500};

enum class ColorRole { primary, secondary, tertiary, accent, warning, destructive };

// The least contrast the app's colours keep against what they are drawn on:
// text, and icons, strokes and focus rings.
constexpr double kTextContrast = 4.5;
constexpr double kGraphicContrast = 3.0;

// The role's colour on the palette's window colour, or on `background`. The
// roles come from the palette (secondary and tertiary are its text colour
// faded towards the background, accent its highlight colour) and are moved
// in lightness, where they need to be, until they keep kTextContrast (the
// text roles) or kGraphicContrast (accent) against the background, so that
// they read on any scheme, light, dark or high contrast.
QColor color(ColorRole role, const QPalette& palette);
QColor color(ColorRole role, const QPalette& palette, const QColor& background);
// Sets the widget's text colour to the role, on the window colour or on
// `background`.
void setTextColor(QWidget* widget, ColorRole role);
void setTextColor(QWidget* widget, ColorRole role, const QColor& background);

// The contrast ratio of two colours (relative luminance, 1 to 21), their
// transparency ignored.
double contrastRatio(const QColor& a, const QColor& b);
// Its parts, for a colour held against many: the relative luminance (0 to
// 1, transparency ignored), and the ratio of two luminances.
double relativeLuminance(const QColor& c);
double luminanceContrast(double a, double b);
// `weightOfA` of `a` and the rest of `b`, channel by channel; opaque.
QColor mixed(const QColor& a, const QColor& b, double weightOfA);
// `over`, at its alpha, painted on the opaque `under`.
QColor composited(const QColor& over, const QColor& under);
// `wanted` when it keeps `minimum` against `background`; otherwise the same
// hue made lighter (on a dark background) or darker until it does.
QColor legibleOn(const QColor& wanted, const QColor& background, double minimum);
// The same against every colour of `grounds` at once (what a mark is drawn
// over where that is not one colour: a gradient, an outline and a face);
// where no colour keeps the minimum against all, the end of the scale that
// comes nearest.
QColor legibleOnAll(const QColor& wanted, std::initializer_list<QColor> grounds, double minimum);

// The darkest and the lightest colour painted in `area` of `image` (its
// opaque pixels): what a mark drawn there has to stand out from. Black for
// both where nothing opaque is there.
struct PaintedRange {
  QColor darkest, lightest;
};
PaintedRange paintedRange(const QImage& image, const QRect& area);

// The settings sidebar's background: the window colour a shade towards its text.
QColor sidebarBackground(const QPalette& palette);
// Text and marks on the selection: the palette's colour for them, kept at
// kTextContrast against the selection colour of `group` (some schemes pair
// white with a light selection colour).
QColor selectionTextColor(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active);
// The ring a custom-drawn control shows while it has the keyboard focus:
// the highlight colour, kept at kTextContrast against `background`.
QColor focusRingColor(const QPalette& palette, const QColor& background);

// The freedesktop icon name of a symbol, or empty when it has none (the
// microphones are always our own drawing).
QString themeIconName(const QString& symbol);
// Whether the app draws the symbol itself when the theme lacks it.
bool hasDrawnSymbol(const QString& symbol);
// The symbol's theme icon when the theme has it, else our drawing tinted;
// a null icon for a symbol neither knows.
QIcon symbolIcon(const QString& symbol, const QColor& tint);
// Always our drawing (null for an unknown symbol).
QIcon drawnSymbol(const QString& symbol, const QColor& tint);
// Our drawing made for `side` pixels (and twice that on a scaled screen),
// its strokes never thinner than one and a half pixels: a small mark such as
// a close button's stays solid where a larger drawing scaled down would fade.
QIcon drawnSymbol(const QString& symbol, const QColor& tint, int side);

// The tray icon: our outline microphone ("mic"), or the filled one
// ("mic.fill") while recording.
QIcon microphoneIcon(bool filled, const QColor& tint);

// An application's icon from its desktop entry's Icon key: a theme icon name
// or an absolute file (a regular file of at most 8 MiB);
// "application-x-executable" when it is empty or names nothing that loads
// (the style's file icon without that either).
QIcon applicationIcon(const QString& iconKey);

// Hands the table to the bug reporter's form. Main thread only.
void installSymbolIconsForBugReporter();

}  // namespace murmelo::ui
