/*
 * Supplies the form's colours and fonts and turns a palette into one Qt style sheet. The path runs
 * from isDarkWindow, which judges the inherited palette, through palette, which returns one of two
 * constant colour sets, to styleSheet, which writes those colours into rules. The rules reach a
 * widget by its class, its object name or its "role" property, so a renamed widget or role loses
 * its look without an error. Fonts take a separate path: they are set on the widget directly and
 * scale with the application's font.
 */
#include "FormStyle.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QVariant>
#include <QWidget>

namespace logcollector::ui::style {
namespace {

// Channels are fractions from 0 to 1. Read back as whole numbers they are rounded: rgb(0.10, 0.55,
// 0.20) becomes 26, 140, 51.
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }
QColor grey(double level) { return rgb(level, level, level); }

// Takes the alpha from `opacity` alone; an alpha in the colour itself is ignored. arg writes the
// fraction with a decimal point in any locale, as the style sheet syntax needs.
QString css(const QColor& c, double opacity = 1.0) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
}

}  // namespace

// The colours are given by position, in the order of Palette's fields, so reordering the fields
// would silently swap colours. Both sets are static, so the returned reference stays valid.
const Palette& palette(bool dark) {
  static const Palette darkPalette{
      rgb(0.06, 0.06, 0.07), rgb(0.09, 0.09, 0.10), grey(0.22),         grey(0.92), grey(0.55), rgb(0.45, 0.95, 0.55),
      rgb(0.10, 0.10, 0.11), rgb(0.12, 0.12, 0.13), QColor(255, 69, 58)};
  static const Palette lightPalette{grey(1.0),   grey(0.97), grey(0.85),
                                    grey(0.10),  grey(0.45), rgb(0.10, 0.55, 0.20),
                                    grey(0.985), grey(0.97), QColor(255, 59, 48)};
  return dark ? darkPalette : lightPalette;
}

bool isDarkWindow(const QWidget& widget) { return widget.palette().color(QPalette::Window).lightnessF() < 0.5; }

// With a body of 13 points a callout is 12, a subheadline 11 and a caption 10. A font sized in
// pixels reports -1 points, which the lower bound turns into 10.
QFont font(TextStyle style, QFont::Weight weight) {
  // Sizes keep the proportions of the platform's text styles around a body
  // size of at least 10 points.
  const double body = std::max(10.0, QApplication::font().pointSizeF());
  double size = body;
  switch (style) {
    case TextStyle::headline:
    case TextStyle::body: size = body; break;
    case TextStyle::callout: size = body * 12 / 13; break;
    case TextStyle::subheadline: size = body * 11 / 13; break;
    case TextStyle::caption:
    case TextStyle::footnote: size = body * 10 / 13; break;
  }
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setStyleHint(QFont::Monospace);
  f.setPointSizeF(std::max(size, 7.5));
  // A headline asked for in Normal, the default weight, comes out DemiBold; any other weight is
  // kept as given.
  f.setWeight(style == TextStyle::headline && weight == QFont::Normal ? QFont::DemiBold : weight);
  return f;
}

void setFont(QWidget* widget, TextStyle style, QFont::Weight weight) { widget->setFont(font(style, weight)); }

// Qt matches the property when it applies the style to the widget, so a role changed later shows
// only after the style is applied again.
void setRole(QWidget* widget, const char* role) { widget->setProperty("role", QString::fromLatin1(role)); }

QString styleSheet(const Palette& p) {
  QString s;
  s += QStringLiteral("#page { background: %1; }").arg(css(p.page));
  s += QStringLiteral("#bar { background: %1; }").arg(css(p.bar));
  s += QStringLiteral("#rule { background: %1; border: none; }").arg(css(p.line));
  s += QStringLiteral("QScrollArea, #content, #rows { background: %1; border: none; }").arg(css(p.page));
  s += QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(p.primary));
  s += QStringLiteral("QLabel[role=\"muted\"] { color: %1; }").arg(css(p.muted));
  s += QStringLiteral("QLabel[role=\"accent\"] { color: %1; }").arg(css(p.accent));
  s += QStringLiteral("QLabel[role=\"error\"] { color: %1; }").arg(css(p.error));
  s += QStringLiteral("#field { background: %1; border: 1px solid %2; border-radius: 6px; }")
           .arg(css(p.field), css(p.line));
  // The editors are transparent and have no border because the #field box around them draws both.
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit { background: transparent; border: none; color: %1;"
           " selection-background-color: %2; }")
           .arg(css(p.primary), css(p.accent, 0.35));
  s +=
      QStringLiteral("#row { background: %1; border: 1px solid %2; border-radius: 4px; }").arg(css(p.row), css(p.line));
  s += QStringLiteral("QPushButton#remove { color: %1; background: transparent; border: none; padding: 0; }")
           .arg(css(p.error));
  s += QStringLiteral(
           "QPushButton#addFile, QPushButton#cancel { color: %1; background: transparent;"
           " border: 1px solid %2; border-radius: 6px; }")
           .arg(css(p.primary), css(p.line));
  s += QStringLiteral("QPushButton#cancel, QPushButton#send { padding: 8px 14px; }");
  s += QStringLiteral(
           "QPushButton#send { color: %1; background: transparent; border: 1px solid %1; border-radius: 6px; }")
           .arg(css(p.accent));
  // This wins over the plain #send rule because the added state makes its selector more specific.
  s += QStringLiteral("QPushButton#send:disabled { color: %1; border-color: %2; }")
           .arg(css(p.muted, 0.55), css(p.line, 0.55));
  s += QStringLiteral("QPushButton#addFile:disabled { border-color: %1; }").arg(css(p.line, 0.55));
  // The button with the keyboard focus: a thicker accent edge on an accent
  // tint, the label where it was.
  s += QStringLiteral(
           "QPushButton#addFile:focus, QPushButton#cancel:focus, QPushButton#send:focus,"
           " QPushButton#remove:focus { border: 2px solid %1; background: %2; }")
           .arg(css(p.accent), css(p.accent, 0.12));
  // The focus border is one pixel thicker than the usual one, so the padding gives that pixel
  // back: 1 + 8 = 2 + 7 and 1 + 14 = 2 + 13. Without this the label would shift when the focus
  // arrives.
  s += QStringLiteral("QPushButton#cancel:focus, QPushButton#send:focus { padding: 7px 13px; }");
  s += QStringLiteral("QPushButton#remove:focus { border-radius: 4px; }");
  // As specific as the role rules above, so its later place decides: a disabled muted or error
  // label takes the faded primary colour. The accent role keeps its hue through the more specific
  // rule that follows.
  s += QStringLiteral("QLabel:disabled { color: %1; }").arg(css(p.primary, 0.55));
  s += QStringLiteral("QLabel[role=\"accent\"]:disabled { color: %1; }").arg(css(p.accent, 0.55));
  s += QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }");
  s += QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }")
           .arg(css(p.muted, 0.5));
  // Without height the arrow buttons at the ends of the bar disappear.
  s += QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line { height: 0; }");
  s += QStringLiteral("QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
  return s;
}

}  // namespace logcollector::ui::style
