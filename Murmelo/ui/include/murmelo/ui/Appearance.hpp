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

class QWidget;

namespace murmelo::ui {

// Text styles, sized relative to the application font.
enum class TextStyle { body, headline, subheadline, footnote, caption };

QFont font(TextStyle style);
void setFont(QWidget* widget, TextStyle style);
// The application font scaled as a `points`-point system font is to the
// 13-point body text (the size of a large symbol image).
QFont systemFontOfSize(double points);

enum class ColorRole { primary, secondary, tertiary, accent, warning };

QColor color(ColorRole role, const QPalette& palette);
// Sets the widget's text colour to the role.
void setTextColor(QWidget* widget, ColorRole role);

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
