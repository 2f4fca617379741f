// The form's look: its two palettes, its type styles and the style sheet
// built from them.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace logcollector::ui::style {

struct Palette {
  QColor page, bar, line, primary, muted, accent, field, row, error;
};

const Palette& palette(bool dark);

// Dark when the window colour of the palette the form inherits is dark.
bool isDarkWindow(const QWidget& widget);

enum class TextStyle { headline, subheadline, body, callout, caption, footnote };

// The system's monospaced font in a text style and weight.
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
void setFont(QWidget* widget, TextStyle style, QFont::Weight weight = QFont::Normal);

// Colours by role: widgets name theirs in the "role" property.
QString styleSheet(const Palette& p);

// Sets a widget's "role" (primary, muted, accent, error, ...).
void setRole(QWidget* widget, const char* role);

}  // namespace logcollector::ui::style
