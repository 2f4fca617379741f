/*
 * Chooses and draws the icons for attachments and words their sizes. A path goes through
 * attachmentSymbolName to a symbol name, which symbolIcon turns into an icon: from the installed
 * provider if there is one, otherwise from the built-in drawings, and last from the icon theme.
 * The provider is the one piece of shared state and holds for the whole process.
 */
#include "logcollector/ui/SymbolIcons.hpp"

#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace logcollector::ui {
namespace {

// Built on first use, so it can be set at any point of start-up. It begins empty, which symbolIcon
// takes as no provider.
SymbolIconProvider& installedProvider() {
  static SymbolIconProvider provider;
  return provider;
}

// A page outline with a folded corner, in a 32 by 32 box.
QPainterPath page() {
  QPainterPath path;
  path.moveTo(8, 3);
  path.lineTo(19, 3);
  path.lineTo(25, 9);
  path.lineTo(25, 29);
  path.lineTo(8, 29);
  path.closeSubpath();
  // The fold is a second, open subpath: its slanted edge is already part of the outline.
  path.moveTo(19, 3);
  path.lineTo(19, 9);
  path.lineTo(25, 9);
  return path;
}

// The attachment symbols, drawn as line art in the tint.
QIcon drawnSymbol(const QString& symbol, const QColor& tint) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(2, 2);
  p.setPen(QPen(tint, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (symbol == QLatin1String("photo")) {
    p.drawRoundedRect(QRectF(3, 6, 26, 20), 3, 3);
    p.drawEllipse(QPointF(11, 12), 2.5, 2.5);
    QPainterPath hills;
    hills.moveTo(4, 25);
    hills.lineTo(13, 17);
    hills.lineTo(18, 21);
    hills.lineTo(22, 17);
    hills.lineTo(28, 23);
    p.drawPath(hills);
  } else if (symbol == QLatin1String("video")) {
    p.drawRoundedRect(QRectF(3, 8, 19, 16), 3, 3);
    QPainterPath lens;
    lens.moveTo(22, 14);
    lens.lineTo(29, 10);
    lens.lineTo(29, 22);
    lens.lineTo(22, 18);
    p.drawPath(lens);
  } else if (symbol == QLatin1String("doc") || symbol == QLatin1String("doc.text") ||
             symbol == QLatin1String("doc.richtext")) {
    p.drawPath(page());
    if (symbol == QLatin1String("doc.text")) {
      for (int y : {14, 19, 24}) p.drawLine(QPointF(12, y), QPointF(21, y));
    } else if (symbol == QLatin1String("doc.richtext")) {
      p.setBrush(tint);
      p.drawRect(QRectF(12, 13, 5, 5));
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(19, 14), QPointF(21, 14));
      for (int y : {21, 25}) p.drawLine(QPointF(12, y), QPointF(21, y));
    }
  } else {
    // A null icon tells symbolIcon that the name has no drawing.
    return {};
  }
  // Painting has to end before the pixmap is handed to the icon.
  p.end();
  return QIcon(pixmap);
}

}  // namespace

void setSymbolIconProvider(SymbolIconProvider provider) { installedProvider() = std::move(provider); }

QIcon symbolIcon(const QString& symbol, const QColor& tint) {
  // The provider's answer is final: even a null icon is returned, without trying the drawings or
  // the theme.
  if (const auto& provider = installedProvider()) return provider(symbol, tint);
  QIcon icon = drawnSymbol(symbol, tint);
  if (icon.isNull()) icon = QIcon::fromTheme(symbol);
  return icon;
}

// Goes by what follows the last dot, in lower case, and does not open the file: "Trace.JSON" gives
// doc.text, "README" gives doc.
QString attachmentSymbolName(const QString& path) {
  const QString extension = QFileInfo(path).suffix().toLower();
  static const QStringList photos = {"png", "jpg", "jpeg", "gif", "heic", "webp"};
  static const QStringList videos = {"mov", "mp4", "m4v"};
  static const QStringList texts = {"txt", "log", "json"};
  if (photos.contains(extension)) return QStringLiteral("photo");
  if (videos.contains(extension)) return QStringLiteral("video");
  if (extension == QLatin1String("pdf")) return QStringLiteral("doc.richtext");
  if (texts.contains(extension)) return QStringLiteral("doc.text");
  return QStringLiteral("doc");
}

QString formatFileSize(qint64 bytes) {
  if (bytes < 1000) return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
  // Kilobytes whole, megabytes to one decimal, gigabytes and above to two.
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000;
  int unit = 0;
  while (unit < 4) {
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const double scale = std::pow(10, decimals);
    // Tests the value as it will be shown. 999,600 bytes are 999.6 KB, which would round to "1000
    // KB", so they move up a unit and read "1 MB". 1,234,567 bytes stop at 1.234567 MB and read
    // "1.2 MB".
    if (std::round(value * scale) / scale < 1000) break;
    value /= 1000;
    ++unit;
  }
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  QString number = QString::number(value, 'f', decimals);
  // Zeros are cut only behind a decimal point; otherwise "100" would shrink to "1".
  if (number.contains(QLatin1Char('.'))) {
    while (number.endsWith(QLatin1Char('0'))) number.chop(1);
    if (number.endsWith(QLatin1Char('.'))) number.chop(1);
  }
  return number + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

}  // namespace logcollector::ui
