// Icons by symbol name ("photo", "video", "doc.richtext", "doc.text", "doc",
// or a button's own symbol). The app owns the full table of symbols and may
// install its own provider; until then a small built-in one draws the
// attachment symbols and asks the icon theme for any other name.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <functional>

namespace logcollector::ui {

using SymbolIconProvider = std::function<QIcon(const QString& symbol, const QColor& tint)>;

// Main thread only, like every widget.
void setSymbolIconProvider(SymbolIconProvider provider);  // empty: the built-in one
QIcon symbolIcon(const QString& symbol, const QColor& tint);

// The symbol of an attached file, by its extension in any case.
QString attachmentSymbolName(const QString& path);

// A file size in decimal units, as file managers show them: "999 bytes", "12 KB", "1.2 MB".
QString formatFileSize(qint64 bytes);

}  // namespace logcollector::ui
