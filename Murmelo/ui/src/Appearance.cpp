/*
 * Turns text styles, colour roles and symbol names into Qt fonts, colours and icons that follow
 * the desktop's own font, palette and icon theme. Role colours start from the palette or a fixed
 * tint and go through legibleOn, which moves a colour towards white or black until it contrasts
 * enough with its background. Symbols come from the icon theme where it has a matching icon, else
 * from the line drawings here, painted at several sizes and held by an icon engine that keeps its
 * own scaled copies. The fonts, palette and style are read from the running QApplication, so that
 * must exist first, and pixmaps keep this work on the main thread.
 */
#include "murmelo/ui/Appearance.hpp"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "logcollector/ui/SymbolIcons.hpp"
#include "support/whole_file.hpp"

namespace murmelo::ui {

namespace {

// Relative to 13-point body text, as the styles are laid out.
double styleScale(TextStyle style) {
  // The factor multiplies the desktop's own base size: with a 10-point application font a
  // subheadline is 10 * 11 / 13, about 8.5 points. Headline has the size of body because font()
  // sets it apart by weight.
  switch (style) {
    case TextStyle::body:
    case TextStyle::headline: return 1.0;
    case TextStyle::subheadline: return 11.0 / 13.0;
    case TextStyle::footnote: return 10.0 / 13.0;
    case TextStyle::caption: return 10.0 / 13.0;
  }
  return 1.0;
}

// An icon of our own pixmaps that scales them itself. Qt's own engine files
// each scaled copy in the process-wide pixmap cache under the serial number
// of the pixmap it came from: the icons each window, note and recording drew
// afresh left copies there that nothing asked for again, dropped only at the
// cache's limit, and their keys never (Qt 6.4). Here the copies stay with the
// icon and go with it.
class OwnPixmapsEngine final : public QIconEngine {
 public:
  // The rect is in logical units, so its size is multiplied by the device's pixel ratio before a
  // pixmap is asked for: a 16 by 16 rect at ratio 2 asks for 32 by 32 pixels, which drawPixmap
  // then maps back onto the rect. The base class's scaledPixmap comes back to pixmap() below, so
  // painting uses the same kept copies.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const QPaintDevice* device = painter->device();
    const qreal dpr = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
    const QPixmap shown = scaledPixmap(rect.size() * dpr, mode, state, dpr);
    if (!shown.isNull()) painter->drawPixmap(rect, shown);
  }

  // Goes through the same match and fit as pixmap(), so the size announced is the size delivered.
  // An icon without entries answers with an invalid size.
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const Entry* entry = bestMatch(size, mode, state);
    return entry ? fitted(*entry, size) : QSize();
  }

  // Looks for a kept copy of exactly this request first; otherwise takes the best entry, scales it
  // down if it is too large, lets the style grey or highlight it if needed, and keeps the result.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    for (const Scaled& copy : scaled_) {
      if (copy.size == size && copy.mode == mode && copy.state == state) return copy.pixmap;
    }
    const Entry* entry = bestMatch(size, mode, state);
    if (!entry) return {};
    QPixmap result = entry->pixmap;
    const QSize actual = fitted(*entry, size);
    // The aspect ratio is already settled in fitted(), so the scaling must hit that size exactly;
    // keeping the ratio a second time could round to another size. An entry smaller than the
    // request is left as it is, not blown up.
    if (result.size() != actual) result = result.scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // An entry made for the asked mode is shown untouched. iconOf files its pixmaps as normal
    // ones, so for its icons each disabled or selected look is made here.
    if (entry->mode != mode && mode != QIcon::Normal) {
      // Disabled or selected from the normal pixmap, as the style draws them.
      QStyleOption option;
      option.palette = QGuiApplication::palette();
      const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, result, &option);
      if (!generated.isNull()) result = generated;
    }
    // A few sizes and modes are all an icon is shown in.
    if (scaled_.size() >= 8) scaled_.erase(scaled_.begin());
    // Filed under the size asked for, not the size that came out, since the search at the top
    // compares requests. The oldest copy is the one that made room, so a ninth distinct request
    // drops the first.
    scaled_.push_back({size, mode, state, result});
    return result;
  }

  void addPixmap(const QPixmap& pixmap, QIcon::Mode mode, QIcon::State state) override {
    // A null pixmap is passed over so that isNull() keeps telling the truth: an icon whose pixmaps
    // all failed still counts as empty.
    if (pixmap.isNull()) return;
    entries_.push_back({pixmap, mode, state});
    // The new entry may suit a size better than the one a kept copy was made from, so the copies
    // are made again on demand.
    scaled_.clear();
  }

  QString key() const override { return QStringLiteral("murmelo.ownpixmaps"); }
  // QIcon clones its engine when a shared icon is about to be changed. The copy takes the entries
  // and the scaled copies along; pixmaps share their data until one is altered, so this costs
  // little.
  QIconEngine* clone() const override { return new OwnPixmapsEngine(*this); }
  bool isNull() override { return entries_.empty(); }

  // Lists exact matches of mode and state without the fallbacks of bestMatch, so a disabled icon
  // may report no sizes here and still be drawn from a normal pixmap.
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    QList<QSize> sizes;
    for (const Entry& entry : entries_) {
      if (entry.mode == mode && entry.state == state) sizes += entry.pixmap.size();
    }
    return sizes;
  }

 private:
  struct Entry {
    QPixmap pixmap;
    QIcon::Mode mode;
    QIcon::State state;
  };
  // One answered request: size, mode and state are what was asked, while the pixmap may be smaller
  // than size when its entry was.
  struct Scaled {
    QSize size;
    QIcon::Mode mode;
    QIcon::State state;
    QPixmap pixmap;
  };

  // The entry's size, scaled down to fit `size` when larger.
  static QSize fitted(const Entry& entry, const QSize& size) {
    // A 128 by 128 entry asked for at 20 by 20 becomes 20 by 20, a 64 by 32 one asked for at 32 by
    // 32 becomes 32 by 16, and a 16 by 16 one asked for at 22 by 22 stays 16 by 16.
    QSize actual = entry.pixmap.size();
    if (actual.width() > size.width() || actual.height() > size.height()) actual.scale(size, Qt::KeepAspectRatio);
    return actual;
  }

  // The pixmaps of the asked mode and state, else of the normal mode, else of
  // the other state; of those the smallest that covers the size, else the
  // largest.
  const Entry* bestMatch(const QSize& size, QIcon::Mode mode, QIcon::State state) const {
    const QIcon::State other = state == QIcon::On ? QIcon::Off : QIcon::On;
    const std::pair<QIcon::Mode, QIcon::State> order[] = {
        {mode, state}, {QIcon::Normal, state}, {QIcon::Active, state}, {mode, other}, {QIcon::Normal, other}};
    // The first combination with any entry at all decides, even if its pixmaps are too small: a
    // fitting mode goes before a fitting size.
    for (const auto& [m, s] : order) {
      const Entry* best = nullptr;
      for (const Entry& entry : entries_) {
        if (entry.mode != m || entry.state != s) continue;
        const QSize have = entry.pixmap.size();
        const bool covers = have.width() >= size.width() && have.height() >= size.height();
        if (!best) {
          best = &entry;
          continue;
        }
        const QSize was = best->pixmap.size();
        const bool bestCovers = was.width() >= size.width() && was.height() >= size.height();
        const qint64 area = qint64(have.width()) * have.height(), bestArea = qint64(was.width()) * was.height();
        // With entries of 16, 32, 64 and 128 pixels and 20 asked for, 32 replaces 16 because it
        // covers the size, and 64 and 128 lose to it by area. With 200 asked for nothing covers,
        // so each larger one replaces the last and 128 is left.
        if (covers ? (!bestCovers || area < bestArea) : (!bestCovers && area > bestArea)) best = &entry;
      }
      if (best) return best;
    }
    // Reached when the entries have only modes outside the order, such as a selected pixmap when a
    // disabled one is asked for. Null means there are no entries. The pointer goes into entries_
    // and holds until the next addPixmap.
    return entries_.empty() ? nullptr : &entries_.front();
  }

  std::vector<Entry> entries_;
  std::vector<Scaled> scaled_;
};

// (QIcon::addPixmap would swap an engine that is still empty for Qt's own.)
QIcon iconOf(std::initializer_list<QPixmap> pixmaps) {
  // The engine is filled before a QIcon sees it, and release() then hands it to the icon, which
  // owns and deletes it.
  auto engine = std::make_unique<OwnPixmapsEngine>();
  for (const QPixmap& pixmap : pixmaps) engine->addPixmap(pixmap, QIcon::Normal, QIcon::Off);
  return QIcon(engine.release());
}

// An icon file holds a few hundred kilobytes; one far larger is not read.
constexpr std::uint64_t kMaxIconFileBytes = std::uint64_t{8} << 20;

// A desktop entry names any file as its icon: only a regular file is read,
// so a pipe or a device never holds up the window that shows it.
QIcon iconFromFile(const QString& path) {
  const support::whole_file read = support::read_whole_file(QFile::encodeName(path).toStdString(), kMaxIconFileBytes);
  QPixmap pixmap;
  // The read is tested first, so a file that was refused or failed is not decoded. Data that is no
  // image Qt can load ends the same way, with a null icon that applicationIcon replaces by a
  // generic one.
  if (!read ||
      !pixmap.loadFromData(reinterpret_cast<const uchar*>(read.bytes.data()), static_cast<uint>(read.bytes.size()))) {
    return {};
  }
  return iconOf({pixmap});
}

// A font whose size was set in pixels reports -1 points; the fallback keeps every size derived
// from this one positive.
double basePointSize() {
  const QFont base = QApplication::font();
  return base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
}

// Of an opaque colour, after the sRGB curve.
// White, or black where the tint is too light for white: the marks drawn
// into a filled symbol.
QColor markOn(const QColor& tint) {
  // These are the contrast ratios of white (luminance 1) and black (luminance 0) against the tint.
  // For a tint of luminance 0.5 white reaches 1.05 / 0.55, about 1.9, and black 0.55 / 0.05 = 11,
  // so the mark is black. An equal result gives white.
  const double white = 1.05 / (relativeLuminance(tint) + 0.05), black = (relativeLuminance(tint) + 0.05) / 0.05;
  return white >= black ? QColor(Qt::white) : QColor(Qt::black);
}

// --- drawings ----------------------------------------------------------------
// Each draws line art in a 32 by 32 box with the painter's pen and the tint.
using Drawing = std::function<void(QPainter&, const QColor&)>;

// Two outlines in one path: the sheet with its top right corner cut off, then the folded flap as
// an open line. With the arguments 8, 3, 25, 29, 6 the cut runs from (19, 3) to (25, 9) and the
// flap's inner corner is at (19, 9).
QPainterPath page(double left, double top, double right, double bottom, double fold) {
  QPainterPath path;
  path.moveTo(left, top);
  path.lineTo(right - fold, top);
  path.lineTo(right, top + fold);
  path.lineTo(right, bottom);
  path.lineTo(left, bottom);
  path.closeSubpath();
  path.moveTo(right - fold, top);
  path.lineTo(right - fold, top + fold);
  path.lineTo(right, top + fold);
  return path;
}

void microphone(QPainter& p, const QColor& tint, bool filled) {
  const QRectF capsule(11.5, 2.5, 9, 17);
  if (filled) {
    p.setBrush(tint);
    p.drawRoundedRect(capsule, 4.5, 4.5);
    // The brush is put back because drawPath fills open paths too: the curved stand below would
    // otherwise become a solid bowl. The other drawings with filled parts reset it for the same
    // reason.
    p.setBrush(Qt::NoBrush);
  } else {
    p.drawRoundedRect(capsule, 4.5, 4.5);
  }
  QPainterPath stand;
  stand.moveTo(7.5, 14);
  // Path angles are in degrees, counterclockwise from three o'clock, so 180 plus 180 runs from the
  // left through the bottom to the right. The arc's lowest point is y = 24.5, where the post below
  // it starts.
  stand.arcTo(QRectF(7.5, 5.5, 17, 19), 180, 180);
  p.drawPath(stand);
  p.drawLine(QPointF(16, 24.5), QPointF(16, 29));
  p.drawLine(QPointF(11, 29), QPointF(21, 29));
}

// Built at the first call and kept for the process. The keys are matched exactly, and a name
// missing here has no drawn form. A drawing may change the painter's pen and brush freely, as
// render() makes a new painter for each.
const std::map<QString, Drawing>& drawings() {
  static const std::map<QString, Drawing> table = {
      {"mic", [](QPainter& p, const QColor& t) { microphone(p, t, false); }},
      {"mic.fill", [](QPainter& p, const QColor& t) { microphone(p, t, true); }},
      {"doc.on.doc",
       [](QPainter& p, const QColor&) {
         p.drawRoundedRect(QRectF(6, 3, 15, 19), 2.5, 2.5);
         p.drawRoundedRect(QRectF(11, 9, 15, 20), 2.5, 2.5);
       }},
      {"checkmark",
       [](QPainter& p, const QColor&) {
         QPainterPath tick;
         tick.moveTo(6, 17);
         tick.lineTo(13, 24);
         tick.lineTo(26, 8);
         p.drawPath(tick);
       }},
      {"waveform.badge.plus",
       [](QPainter& p, const QColor& t) {
         const double heights[] = {6, 12, 20, 14, 8, 16, 10};
         for (int i = 0; i < 7; ++i) {
           // Bars 3.2 units apart, from x = 3 to x = 22.2, each centred on y = 14. The last ones
           // reach into the area of the badge, so the badge must be drawn after them.
           const double x = 3 + i * 3.2;
           p.drawLine(QPointF(x, 14 - heights[i] / 2), QPointF(x, 14 + heights[i] / 2));
         }
         p.setBrush(t);
         p.drawEllipse(QPointF(24.5, 23.5), 6.5, 6.5);
         p.setBrush(Qt::NoBrush);
         // The pen has the colour of the disc just filled, so strokes on it would not show; a copy
         // in the contrasting colour keeps the width and the round caps.
         QPen cross = p.pen();
         cross.setColor(markOn(t));
         p.setPen(cross);
         p.drawLine(QPointF(24.5, 20.5), QPointF(24.5, 26.5));
         p.drawLine(QPointF(21.5, 23.5), QPointF(27.5, 23.5));
       }},
      {"exclamationmark.triangle",
       [](QPainter& p, const QColor& t) {
         QPainterPath triangle;
         triangle.moveTo(16, 3.5);
         triangle.lineTo(29.5, 27.5);
         triangle.lineTo(2.5, 27.5);
         triangle.closeSubpath();
         p.drawPath(triangle);
         p.drawLine(QPointF(16, 11), QPointF(16, 19));
         p.setBrush(t);
         p.drawEllipse(QPointF(16, 23.2), 1.2, 1.2);
         p.setBrush(Qt::NoBrush);
       }},
      {"ladybug",
       [](QPainter& p, const QColor& t) {
         p.drawEllipse(QRectF(8, 9, 16, 19));
         p.drawLine(QPointF(16, 9), QPointF(16, 28));
         // drawArc counts in sixteenths of a degree, unlike QPainterPath::arcTo, which takes whole
         // degrees; hence the factor 16.
         p.drawArc(QRectF(11.5, 4, 9, 9), 0, 180 * 16);
         p.drawLine(QPointF(8.5, 15), QPointF(4, 13));
         p.drawLine(QPointF(23.5, 15), QPointF(28, 13));
         p.drawLine(QPointF(8, 21), QPointF(3.5, 22));
         p.drawLine(QPointF(24, 21), QPointF(28.5, 22));
         p.setBrush(t);
         for (const QPointF dot : {QPointF(12.5, 16), QPointF(19.5, 16), QPointF(12.5, 22.5), QPointF(19.5, 22.5)}) {
           p.drawEllipse(dot, 1.3, 1.3);
         }
         p.setBrush(Qt::NoBrush);
       }},
      {"exclamationmark.triangle.fill",
       [](QPainter& p, const QColor& t) {
         QPainterPath triangle;
         triangle.moveTo(16, 3.5);
         triangle.lineTo(29.5, 27.5);
         triangle.lineTo(2.5, 27.5);
         triangle.closeSubpath();
         p.setBrush(t);
         p.drawPath(triangle);
         p.setBrush(Qt::NoBrush);
         QPen mark = p.pen();
         mark.setColor(markOn(t));
         p.setPen(mark);
         p.drawLine(QPointF(16, 11), QPointF(16, 19));
         // A point drawn with a round-capped pen is a dot as wide as the stroke, so it grows with
         // the stroke.
         p.drawPoint(QPointF(16, 23.5));
       }},
      {"questionmark.app.dashed",
       [](QPainter& p, const QColor&) {
         QPen dashed = p.pen();
         // Dash lengths are multiples of the pen's width: at a stroke of 2 units they come to 4
         // units drawn and 3.2 left out, before the round caps lengthen each dash. The question
         // mark needs a solid pen again, or it would be broken up too.
         dashed.setDashPattern({2.0, 1.6});
         p.setPen(dashed);
         p.drawRoundedRect(QRectF(3, 3, 26, 26), 6, 6);
         QPen solid = dashed;
         solid.setStyle(Qt::SolidLine);
         p.setPen(solid);
         QPainterPath question;
         question.moveTo(12, 12.5);
         question.cubicTo(12, 8, 20, 8, 20, 12.5);
         question.cubicTo(20, 15.5, 16, 15.5, 16, 19);
         p.drawPath(question);
         p.drawPoint(QPointF(16, 23.5));
       }},
      {"lock.fill",
       [](QPainter& p, const QColor& t) {
         QPainterPath shackle;
         shackle.moveTo(10.5, 14);
         shackle.lineTo(10.5, 10);
         // The negative sweep goes clockwise, from the left over the top to the right; a positive
         // one would bend the shackle down into the body.
         shackle.arcTo(QRectF(10.5, 4, 11, 11), 180, -180);
         shackle.lineTo(21.5, 14);
         p.drawPath(shackle);
         p.setBrush(t);
         p.drawRoundedRect(QRectF(7, 14, 18, 14), 3, 3);
         p.setBrush(Qt::NoBrush);
       }},
      {"wifi.slash",
       [](QPainter& p, const QColor& t) {
         for (const double r : {13.0, 8.5, 4.0}) {
           QPainterPath arc;
           // arcMoveTo goes to the arc's start without drawing. Without it arcTo would first draw
           // a line from the path's origin at (0, 0). Each arc is the quarter circle from 45 to
           // 135 degrees, above the dot.
           arc.arcMoveTo(QRectF(16 - r, 24 - r, 2 * r, 2 * r), 45);
           arc.arcTo(QRectF(16 - r, 24 - r, 2 * r, 2 * r), 45, 90);
           p.drawPath(arc);
         }
         p.setBrush(t);
         p.drawEllipse(QPointF(16, 25), 1.6, 1.6);
         p.setBrush(Qt::NoBrush);
         p.drawLine(QPointF(5, 5), QPointF(27, 27));
       }},
      {"hourglass",
       [](QPainter& p, const QColor&) {
         p.drawLine(QPointF(8, 4), QPointF(24, 4));
         p.drawLine(QPointF(8, 28), QPointF(24, 28));
         QPainterPath glass;
         glass.moveTo(10, 4);
         glass.cubicTo(10, 12, 16, 13, 16, 16);
         glass.cubicTo(16, 19, 10, 20, 10, 28);
         glass.moveTo(22, 4);
         glass.cubicTo(22, 12, 16, 13, 16, 16);
         glass.cubicTo(16, 19, 22, 20, 22, 28);
         p.drawPath(glass);
       }},
      {"slider.horizontal.below.rectangle",
       [](QPainter& p, const QColor& t) {
         p.drawRoundedRect(QRectF(4, 4, 24, 13), 3, 3);
         p.drawLine(QPointF(4, 25), QPointF(28, 25));
         p.setBrush(t);
         p.drawEllipse(QPointF(19, 25), 3, 3);
         p.setBrush(Qt::NoBrush);
       }},
      {"xmark",
       [](QPainter& p, const QColor&) {
         p.drawLine(QPointF(8, 8), QPointF(24, 24));
         p.drawLine(QPointF(24, 8), QPointF(8, 24));
       }},
      {"info.circle.fill",
       [](QPainter& p, const QColor& t) {
         p.setBrush(t);
         p.drawEllipse(QPointF(16, 16), 13, 13);
         p.setBrush(Qt::NoBrush);
         QPen mark = p.pen();
         mark.setColor(markOn(t));
         mark.setWidthF(3);
         p.setPen(mark);
         p.drawLine(QPointF(16, 14), QPointF(16, 23));
         p.drawPoint(QPointF(16, 9.5));
       }},
      {"minus.circle.fill",
       [](QPainter& p, const QColor& t) {
         p.setBrush(t);
         p.drawEllipse(QPointF(16, 16), 13, 13);
         p.setBrush(Qt::NoBrush);
         QPen bar = p.pen();
         bar.setColor(markOn(t));
         bar.setWidthF(3);
         p.setPen(bar);
         p.drawLine(QPointF(10, 16), QPointF(22, 16));
       }},
      {"plus",
       [](QPainter& p, const QColor&) {
         p.drawLine(QPointF(16, 6), QPointF(16, 26));
         p.drawLine(QPointF(6, 16), QPointF(26, 16));
       }},
      {"photo",
       [](QPainter& p, const QColor&) {
         p.drawRoundedRect(QRectF(3, 6, 26, 20), 3, 3);
         p.drawEllipse(QPointF(11, 12), 2.5, 2.5);
         QPainterPath hills;
         hills.moveTo(4, 25);
         hills.lineTo(13, 17);
         hills.lineTo(18, 21);
         hills.lineTo(22, 17);
         hills.lineTo(28, 23);
         p.drawPath(hills);
       }},
      {"video",
       [](QPainter& p, const QColor&) {
         p.drawRoundedRect(QRectF(3, 8, 19, 16), 3, 3);
         QPainterPath lens;
         lens.moveTo(22, 14);
         lens.lineTo(29, 10);
         lens.lineTo(29, 22);
         lens.lineTo(22, 18);
         p.drawPath(lens);
       }},
      {"rectangle.dashed",
       [](QPainter& p, const QColor&) {
         QPen dashed = p.pen();
         dashed.setDashPattern({2, 2});
         p.setPen(dashed);
         p.drawRoundedRect(QRectF(3, 7, 26, 18), 3, 3);
       }},
      {"character.book.closed",
       [](QPainter& p, const QColor&) {
         p.drawRoundedRect(QRectF(7, 3, 19, 26), 2, 2);
         p.drawLine(QPointF(10, 3), QPointF(10, 29));
         // The letter on the cover.
         p.drawLine(QPointF(14.5, 20), QPointF(18, 10));
         p.drawLine(QPointF(18, 10), QPointF(21.5, 20));
         p.drawLine(QPointF(15.8, 16.5), QPointF(20.2, 16.5));
       }},
      {"arrow.triangle.2.circlepath",
       [](QPainter& p, const QColor&) {
         QPainterPath upper;
         upper.moveTo(6, 16);
         // Clockwise from 180 degrees by 150 leaves the arc at 30 degrees, the point (16 + 8.66,
         // 16 - 5), about (24.7, 11), which is the tip both strokes of its arrowhead start from.
         // The lower arc is the same turned by half a circle and ends near (7.3, 21). Changing a
         // radius or sweep means moving the arrowheads too.
         upper.arcTo(QRectF(6, 6, 20, 20), 180, -150);
         p.drawPath(upper);
         QPainterPath lower;
         lower.moveTo(26, 16);
         lower.arcTo(QRectF(6, 6, 20, 20), 0, -150);
         p.drawPath(lower);
         p.drawLine(QPointF(24.7, 11), QPointF(27, 5));
         p.drawLine(QPointF(24.7, 11), QPointF(19, 9.5));
         p.drawLine(QPointF(7.3, 21), QPointF(5, 27));
         p.drawLine(QPointF(7.3, 21), QPointF(13, 22.5));
       }},
      {"doc", [](QPainter& p, const QColor&) { p.drawPath(page(8, 3, 25, 29, 6)); }},
      {"doc.text",
       [](QPainter& p, const QColor&) {
         p.drawPath(page(8, 3, 25, 29, 6));
         for (int y : {14, 19, 24}) p.drawLine(QPointF(12, y), QPointF(21, y));
       }},
      {"doc.richtext",
       [](QPainter& p, const QColor& t) {
         p.drawPath(page(8, 3, 25, 29, 6));
         p.setBrush(t);
         p.drawRect(QRectF(12, 13, 5, 5));
         p.setBrush(Qt::NoBrush);
         p.drawLine(QPointF(19, 14), QPointF(21, 14));
         for (int y : {21, 25}) p.drawLine(QPointF(12, y), QPointF(21, y));
       }},
  };
  return table;
}

// The icon theme's names for our symbols. The two microphones and the dashed rectangle have no
// entry, so symbolIcon draws them whatever the theme holds.
const std::map<QString, QString>& themeNames() {
  static const std::map<QString, QString> table = {
      {"doc.on.doc", "edit-copy"},
      {"checkmark", "object-select"},
      {"waveform.badge.plus", "audio-x-generic"},
      {"exclamationmark.triangle", "dialog-warning"},
      {"exclamationmark.triangle.fill", "dialog-warning"},
      {"questionmark.app.dashed", "dialog-question"},
      {"lock.fill", "dialog-password"},
      {"wifi.slash", "network-offline"},
      {"hourglass", "appointment-soon"},
      {"slider.horizontal.below.rectangle", "preferences-system"},
      {"xmark", "window-close"},
      {"info.circle.fill", "dialog-information"},
      {"minus.circle.fill", "list-remove"},
      {"ladybug", "tools-report-bug"},
      {"plus", "list-add"},
      {"photo", "image-x-generic"},
      {"video", "video-x-generic"},
      {"doc", "x-office-document"},
      {"doc.text", "text-x-generic"},
      {"doc.richtext", "x-office-document"},
      {"character.book.closed", "accessories-dictionary"},
      {"arrow.triangle.2.circlepath", "view-refresh"},
  };
  return table;
}

// Drawn in a 32 by 32 box with strokes of `stroke` units.
QPixmap render(const Drawing& drawing, const QColor& tint, int side, double stroke = 2) {
  QPixmap pixmap(side, side);
  // A new pixmap's contents are undefined until filled, and the drawing leaves most of it
  // untouched.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Scaling before drawing puts coordinates and pen width alike into box units: a stroke of 2 is 1
  // pixel wide at side 16 and 8 pixels at side 128.
  p.scale(side / 32.0, side / 32.0);
  p.setPen(QPen(tint, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  drawing(p, tint);
  return pixmap;
}

}  // namespace

QFont font(TextStyle style) {
  QFont f = QApplication::font();
  f.setPointSizeF(basePointSize() * styleScale(style));
  if (style == TextStyle::headline) f.setWeight(QFont::DemiBold);
  return f;
}

void setFont(QWidget* widget, TextStyle style) { widget->setFont(font(style)); }

// The size is given on the same 13-point scale as the styles: 26 points asked for with a 10-point
// application font give 20.
QFont systemFontOfSize(double points) {
  QFont f = QApplication::font();
  f.setPointSizeF(basePointSize() * points / 13.0);
  return f;
}

QColor color(ColorRole role, const QPalette& palette) { return color(role, palette, palette.color(QPalette::Window)); }

QColor color(ColorRole role, const QPalette& palette, const QColor& background) {
  const QColor text = palette.color(QPalette::WindowText);
  // Decides between the two fixed tints of warning and destructive, lighter ones for dark
  // backgrounds and darker ones for light. The other roles follow the palette, and legibleOn
  // corrects whatever still falls short.
  const bool dark = relativeLuminance(background) < 0.18;
  switch (role) {
    case ColorRole::primary: return legibleOn(text, background, kTextContrast);
    // The share of text colour makes the step down from primary, but contrast goes first: on a
    // palette with weak contrast, secondary and tertiary are pushed back up and may end up nearly
    // alike.
    case ColorRole::secondary: return legibleOn(mixed(text, background, 0.62), background, kTextContrast);
    case ColorRole::tertiary: return legibleOn(mixed(text, background, 0.48), background, kTextContrast);
    case ColorRole::accent: return legibleOn(palette.color(QPalette::Highlight), background, kGraphicContrast);
    case ColorRole::warning:
      return legibleOn(dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xb5, 0x5f, 0x00), background, kTextContrast);
    case ColorRole::destructive:
      return legibleOn(dark ? QColor(0xff, 0x6b, 0x61) : QColor(0xc4, 0x2b, 0x1c), background, kTextContrast);
  }
  return text;
}

void setTextColor(QWidget* widget, ColorRole role) {
  setTextColor(widget, role, widget->palette().color(QPalette::Window));
}

void setTextColor(QWidget* widget, ColorRole role, const QColor& background) {
  QPalette p = widget->palette();
  const QColor c = color(role, p, background);
  // Both roles are set since labels draw with WindowText while entry fields and lists draw with
  // Text.
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  widget->setPalette(p);
}

double relativeLuminance(const QColor& c) {
  // Undoes the sRGB encoding of each channel before weighting them, so the result runs from 0 for
  // black to 1 for white and is not the plain average: a grey of 0.5 comes to about 0.21. Alpha is
  // not looked at.
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Runs from 1 for equal luminances to 1.05 / 0.05 = 21 for white against black, whichever comes
// first.
double luminanceContrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

double contrastRatio(const QColor& a, const QColor& b) {
  return luminanceContrast(relativeLuminance(a), relativeLuminance(b));
}

QColor mixed(const QColor& a, const QColor& b, double weightOfA) {
  // Blends the encoded channel values, and the result is opaque whatever alpha a and b had. The
  // weight has to lie between 0 and 1, as fromRgbF rejects channels out of range.
  return QColor::fromRgbF(float(a.redF() * weightOfA + b.redF() * (1 - weightOfA)),
                          float(a.greenF() * weightOfA + b.greenF() * (1 - weightOfA)),
                          float(a.blueF() * weightOfA + b.blueF() * (1 - weightOfA)));
}

QColor composited(const QColor& over, const QColor& under) {
  // The alpha becomes the weight of the upper colour, and the lower one is taken as opaque: white
  // at alpha 0.25 over black gives a grey of 0.25.
  const double alpha = over.alphaF();
  QColor opaque = over;
  opaque.setAlphaF(1);
  return mixed(opaque, under, alpha);
}

QColor legibleOn(const QColor& wanted, const QColor& background, double minimum) {
  return legibleOnAll(wanted, {background}, minimum);
}

QColor legibleOnAll(const QColor& wanted, std::initializer_list<QColor> grounds, double minimum) {
  QColor opaque = wanted;
  opaque.setAlphaF(1);
  const auto least = [&grounds](const QColor& c) {
    // Starts at the largest contrast there can be, so the first ground sets the value; the result
    // is the contrast on the worst ground.
    double result = 21;
    for (const QColor& ground : grounds) result = std::min(result, contrastRatio(c, ground));
    return result;
  };
  // A colour that is good enough on every ground comes back unchanged apart from its alpha, so
  // palettes with enough contrast keep their own shades. Without grounds there is nothing to hold
  // it to.
  if (grounds.size() == 0 || least(opaque) >= minimum) return opaque;
  // Towards the end of the scale that has room for the contrast: white on a
  // dark background, black on a light one; the other way when that end
  // cannot reach it.
  const QColor ends[] = {QColor(Qt::white), QColor(Qt::black)};
  const bool towardsWhite = least(ends[0]) >= least(ends[1]);
  for (const QColor& end : towardsWhite ? std::array{ends[0], ends[1]} : std::array{ends[1], ends[0]}) {
    if (least(end) < minimum) continue;
    // The least step towards the end that is enough, found by halving; a
    // little beyond, so that the colour's 8-bit rounding and smoothed edges
    // stay above the minimum. (`high` always keeps it: only a step that does
    // becomes the new bound.)
    const double aim = std::min(minimum + 0.15, least(end));
    // These are weights of the end colour: 0 is the wanted colour, which fell short above, and 1
    // the end itself, which meets the aim because the aim is capped at what the end reaches.
    // Sixteen halvings narrow the gap to 1/65536, far finer than an 8-bit colour step.
    double low = 0, high = 1;
    for (int i = 0; i < 16; ++i) {
      const double mid = (low + high) / 2;
      (least(mixed(end, opaque, mid)) >= aim ? high : low) = mid;
    }
    return mixed(end, opaque, high);
  }
  // Neither end reaches the minimum, so the better one is the best there is. With both black and
  // white as grounds each end has a least contrast of 1, and the tie goes to white.
  return towardsWhite ? ends[0] : ends[1];
}

PaintedRange paintedRange(const QImage& image, const QRect& area) {
  // The first opaque pixel sets both.
  PaintedRange range{Qt::black, Qt::black};
  // Both start outside the range 0 to 1 of a luminance, so any pixel beats them. With no opaque
  // pixel in the area the range stays black on both sides.
  double darkest = 2, lightest = -1;
  // Clipping keeps pixelColor inside the image. The loops include bottom() and right() because
  // QRect's are the last row and column, not one past them; for an empty intersection they lie
  // before the first, so nothing runs.
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // What shows through a translucent pixel is unknown here, and its luminance would ignore the
      // alpha, so smoothed edges against nothing are left out.
      if (c.alpha() < 255) continue;
      const double l = relativeLuminance(c);
      if (l < darkest) darkest = l, range.darkest = c;
      if (l > lightest) lightest = l, range.lightest = c;
    }
  }
  return range;
}

QColor sidebarBackground(const QPalette& palette) {
  // Six per cent of text colour makes the shade a little darker than a light window and a little
  // lighter than a dark one, without a case for each.
  return mixed(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.06);
}

QColor selectionTextColor(const QPalette& palette, QPalette::ColorGroup group) {
  return legibleOn(palette.color(group, QPalette::HighlightedText), palette.color(group, QPalette::Highlight),
                   kTextContrast);
}

QColor focusRingColor(const QPalette& palette, const QColor& background) {
  // Held to the contrast of text: a thin ring on a control's own shade.
  return legibleOn(palette.color(QPalette::Highlight), background, kTextContrast);
}

QString themeIconName(const QString& symbol) {
  const auto& names = themeNames();
  const auto it = names.find(symbol);
  return it == names.end() ? QString() : it->second;
}

bool hasDrawnSymbol(const QString& symbol) { return drawings().count(symbol) > 0; }

// Each size is drawn afresh rather than scaled from one, which keeps strokes crisp; sizes between
// are scaled down from the next larger, such as 22 from 32. Above 128 the icon stays at 128. An
// unknown symbol gives a null icon.
QIcon drawnSymbol(const QString& symbol, const QColor& tint) {
  const auto& table = drawings();
  const auto it = table.find(symbol);
  if (it == table.end()) return {};
  return iconOf({render(it->second, tint, 16), render(it->second, tint, 32), render(it->second, tint, 64),
                 render(it->second, tint, 128)});
}

QIcon drawnSymbol(const QString& symbol, const QColor& tint, int side) {
  const auto& table = drawings();
  const auto it = table.find(symbol);
  // A side of 0 or less has no pixmap to draw on and would spoil the division in the stroke width.
  if (it == table.end() || side <= 0) return {};
  // A stroke of at least 1.5 pixels covers a whole pixel wherever it runs,
  // also on the diagonal.
  const auto at = [&](int pixels) { return render(it->second, tint, pixels, std::max(2.0, 1.5 * 32.0 / pixels)); };
  // The second pixmap serves screens with a pixel ratio of 2. For side 12 the stroke is 1.5 * 32 /
  // 12 = 4 units, which is 1.5 pixels; at 24 it is 2 units, again 1.5 pixels; from there up the
  // usual 2 units hold.
  return iconOf({at(side), at(2 * side)});
}

QIcon symbolIcon(const QString& symbol, const QColor& tint) {
  const QString name = themeIconName(symbol);
  // A theme's icon keeps its own colours: the tint applies to drawn symbols alone, so callers
  // cannot count on it to carry a meaning.
  if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return drawnSymbol(symbol, tint);
}

QIcon microphoneIcon(bool filled, const QColor& tint) { return drawnSymbol(filled ? "mic.fill" : "mic", tint); }

QIcon applicationIcon(const QString& iconKey) {
  QIcon icon;
  // Just an absolute path is read as a file; anything else is looked up as a theme name, so a
  // relative path does not depend on the working directory.
  if (QFileInfo(iconKey).isAbsolute()) {
    icon = iconFromFile(iconKey);
  } else if (!iconKey.isEmpty()) {
    // Some entries name a theme icon with its file's extension.
    QString name = iconKey;
    // The full name is tried first, so a theme icon whose own name ends this way is still found;
    // otherwise "editor.png" is looked up as "editor".
    if (!QIcon::hasThemeIcon(name)) name.remove(QRegularExpression(QStringLiteral("\\.(png|svg|xpm)$")));
    if (QIcon::hasThemeIcon(name)) icon = QIcon::fromTheme(name);
  }
  // Asking for a real pixmap catches an icon that is not null but has nothing to show, for
  // instance when its theme file cannot be loaded. An empty key or an unreadable file falls
  // through to the generic icon as well.
  if (!icon.isNull() && !icon.pixmap(22).isNull()) return icon;
  icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
  if (!icon.isNull()) return icon;
  // One for the process: the style makes a new icon on each call, and each
  // would leave its own scaled copies in Qt's pixmap cache.
  static const QIcon* const styleIcon = new QIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon));
  // The icon is allocated once and not deleted, so no pixmap of it is destroyed during static
  // teardown, when the application object may be gone.
  return *styleIcon;
}

void installSymbolIconsForBugReporter() {
  // The provider captures nothing, so it may be called for as long as the process runs. A symbol
  // unknown to both tables here is tried as a theme name itself, which may still give a null icon.
  logcollector::ui::setSymbolIconProvider([](const QString& symbol, const QColor& tint) {
    QIcon icon = symbolIcon(symbol, tint);
    return icon.isNull() ? QIcon::fromTheme(symbol) : icon;
  });
}

}  // namespace murmelo::ui
